// The library's reports as C# types: the probe's MediaInfo, a copy's ExtractProgress and ExtractResult.
// Read with a small JSON reader of their own, so the wrapper needs nothing beyond the base library on Mono
// and every .NET alike.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Belmarun
{
    public enum SessionState { Pending = Header.StatePending, Running = Header.StateRunning, Done = Header.StateDone,
                               Cancelled = Header.StateCancelled, Failed = Header.StateFailed }

    public struct ExtractProgress
    {
        public SessionState State;
        public double Percent;
        public long ProcessedMs, TotalMs, Packets;
    }

    public sealed class ExtractResult
    {
        public string OutPath = "", Codec = "";
        public long OutSizeBytes, DurationMs, PacketsWritten, ElapsedMs;
    }

    // The file's own marks for a track, as people choose tracks by them.
    public struct TrackFlags
    {
        public bool Default, Forced, Commentary, HearingImpaired, VisualImpaired;
    }

    public sealed class AudioStreamInfo
    {
        public int Index, Channels, SampleRate;
        public long BitRate;
        public string Codec = "", Language = "", SuggestedExtension = "", Title = "";
        public TrackFlags Disposition;
        // A presentation's stream: the declared bandwidth of the variant that carries it muxed (0 otherwise),
        // and the streams that are the same audio in its other variants.
        public long VariantBandwidth;
        public List<int> SameAudioAs = new List<int>();
    }

    public sealed class StreamInfo
    {
        public int Index, Width, Height;
        public string Type = "", Codec = "";
        public double Fps;
    }

    public sealed class MediaInfo
    {
        public string Format = "";
        public long DurationMs;
        public List<AudioStreamInfo> AudioStreams = new List<AudioStreamInfo>();
        public List<StreamInfo> Streams = new List<StreamInfo>();
    }

    static class Reports
    {
        public static MediaInfo ReadProbe(string text)
        {
            var j = Object(text);
            if (!Bool(j, "ok"))
                throw AudioExtractException.FromText(Str(j, "error"));
            var m = new MediaInfo { Format = Str(j, "format"), DurationMs = (long)Num(j, "duration_ms") };
            foreach (var item in List(j, "audio_streams")) {
                var a = (Dictionary<string, object>)item;
                var d = a.TryGetValue("disposition", out var o) && o is Dictionary<string, object> dd
                            ? dd : new Dictionary<string, object>();
                m.AudioStreams.Add(new AudioStreamInfo {
                    Index = (int)Num(a, "index"), Codec = Str(a, "codec"), Channels = (int)Num(a, "channels"),
                    SampleRate = (int)Num(a, "sample_rate"), BitRate = (long)Num(a, "bitrate"),
                    Language = Str(a, "language"), SuggestedExtension = Str(a, "suggested_ext"), Title = Str(a, "title"),
                    Disposition = new TrackFlags {
                        Default = Bool(d, "default"), Forced = Bool(d, "forced"), Commentary = Bool(d, "commentary"),
                        HearingImpaired = Bool(d, "hearing_impaired"), VisualImpaired = Bool(d, "visual_impaired") },
                    VariantBandwidth = (long)Num(a, "variant_bandwidth"),
                    SameAudioAs = List(a, "same_audio_as").ConvertAll(x => (int)(double)x) });
            }
            foreach (var item in List(j, "streams")) {
                var s = (Dictionary<string, object>)item;
                m.Streams.Add(new StreamInfo { Index = (int)Num(s, "index"), Type = Str(s, "type"), Codec = Str(s, "codec"),
                                               Width = (int)Num(s, "width"), Height = (int)Num(s, "height"),
                                               Fps = Num(s, "fps") });
            }
            return m;
        }

        public static ExtractProgress ReadProgress(string text)
        {
            var j = Object(text);
            return new ExtractProgress { State = (SessionState)(int)Num(j, "state"), Percent = Num(j, "percent"),
                                         ProcessedMs = (long)Num(j, "processed_ms"), TotalMs = (long)Num(j, "total_ms"),
                                         Packets = (long)Num(j, "packets") };
        }

        public static ExtractResult ReadResult(string text)
        {
            var j = Object(text);
            return new ExtractResult { OutPath = Str(j, "out_path"), Codec = Str(j, "codec"),
                                       OutSizeBytes = (long)Num(j, "out_size_bytes"), DurationMs = (long)Num(j, "duration_ms"),
                                       PacketsWritten = (long)Num(j, "packets_written"), ElapsedMs = (long)Num(j, "elapsed_ms") };
        }

        public static string ErrorOf(string text) => Str(Object(text), "error");

        static string Str(Dictionary<string, object> j, string k) => j.TryGetValue(k, out var v) && v is string s ? s : "";
        static double Num(Dictionary<string, object> j, string k) => j.TryGetValue(k, out var v) && v is double d ? d : 0;
        static bool Bool(Dictionary<string, object> j, string k) => j.TryGetValue(k, out var v) && v is bool b && b;
        static List<object> List(Dictionary<string, object> j, string k) =>
            j.TryGetValue(k, out var v) && v is List<object> l ? l : new List<object>();

        // A report read as a JSON object; one that cannot be read (it always can) is this library's error.
        static Dictionary<string, object> Object(string text)
        {
            try {
                var r = new JsonReader(text);
                if (r.Value() is Dictionary<string, object> o && r.AtEnd())
                    return o;
            } catch (FormatException) {
            } catch (IndexOutOfRangeException) {
            } catch (ArgumentOutOfRangeException) {
            }
            throw new AudioExtractException(0, "the report cannot be read", ErrorKind.Other);
        }
    }

    // JSON as the library writes it: objects, arrays, strings, numbers, true, false, null.
    sealed class JsonReader
    {
        readonly string s;
        int i;

        public JsonReader(string text) { s = text; }

        public bool AtEnd() { Space(); return i == s.Length; }

        public object Value()
        {
            Space();
            char c = s[i];
            if (c == '{') {
                var o = new Dictionary<string, object>();
                i++;
                if (Peek() == '}') { i++; return o; }
                do {
                    Space();
                    string key = String();
                    Expect(':');
                    o[key] = Value();
                } while (Next(','));
                Expect('}');
                return o;
            }
            if (c == '[') {
                var l = new List<object>();
                i++;
                if (Peek() == ']') { i++; return l; }
                do l.Add(Value()); while (Next(','));
                Expect(']');
                return l;
            }
            if (c == '"')
                return String();
            if (Word("true")) return true;
            if (Word("false")) return false;
            if (Word("null")) return null;
            int start = i;
            while (i < s.Length && "+-0123456789.eE".IndexOf(s[i]) >= 0)
                i++;
            return double.Parse(s.Substring(start, i - start), NumberStyles.Float, CultureInfo.InvariantCulture);
        }

        string String()
        {
            if (s[i++] != '"')
                throw new FormatException("a string was expected");
            var b = new StringBuilder();
            for (char c; (c = s[i++]) != '"';) {
                if (c != '\\') { b.Append(c); continue; }
                char e = s[i++];
                switch (e) {
                case 'n': b.Append('\n'); break;
                case 't': b.Append('\t'); break;
                case 'r': b.Append('\r'); break;
                case 'b': b.Append('\b'); break;
                case 'f': b.Append('\f'); break;
                case 'u':  // UTF-16 units, as C# strings hold them: a surrogate pair stays a pair
                    b.Append((char)int.Parse(s.Substring(i, 4), NumberStyles.HexNumber, CultureInfo.InvariantCulture));
                    i += 4;
                    break;
                default: b.Append(e); break;  // \" \\ \/
                }
            }
            return b.ToString();
        }

        void Space() { while (i < s.Length && char.IsWhiteSpace(s[i])) i++; }
        char Peek() { Space(); return s[i]; }
        bool Next(char c) { if (Peek() != c) return false; i++; return true; }
        void Expect(char c) { if (!Next(c)) throw new FormatException("'" + c + "' was expected"); }
        bool Word(string w)
        {
            if (string.CompareOrdinal(s, i, w, 0, w.Length) != 0)
                return false;
            i += w.Length;
            return true;
        }
    }
}
