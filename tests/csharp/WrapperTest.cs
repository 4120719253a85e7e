// The C# wrapper under Mono, against the built module: the typed probe, a Task-based copy with progress to a
// name that is not ASCII, cancelling through a token, waiting for a session the program holds, the errors'
// kinds, and a disposed session. Arguments: MEDIA_DIR WORK_DIR FIFO (a FIFO nobody writes to).
using System;
using System.Collections.Generic;
using System.IO;
using System.Threading;
using System.Threading.Tasks;
using Belmarun;

static class WrapperTest
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (!ok) {
            failures++;
            Console.Error.WriteLine("FAILED: " + what);
        }
    }

    static int Main(string[] args)
    {
        string media = args[0], work = args[1], fifo = args[2];
        TypedProbe(media);
        CopyWithProgressToAName(media, work).GetAwaiter().GetResult();
        CancelByToken(fifo, work).GetAwaiter().GetResult();
        WaitsForAHeldSession(media, work, fifo).GetAwaiter().GetResult();
        ErrorsHaveKinds(media, work).GetAwaiter().GetResult();
        DisposedSession(media, work);
        Console.WriteLine(failures == 0 ? "csharp: ok" : $"csharp: {failures} failed");
        return failures == 0 ? 0 : 1;
    }

    static void TypedProbe(string media)
    {
        MediaInfo m = AudioExtract.ProbeInfo(Path.Combine(media, "mp4_two.mp4"));
        Check(m.AudioStreams.Count == 2, "two audio streams");
        Check(m.AudioStreams[0].Codec == "aac" && m.AudioStreams[0].Language == "eng", "the first is AAC, eng");
        Check(m.AudioStreams[1].Codec == "ac3" && m.AudioStreams[1].SampleRate == 44100, "the second is AC-3, 44.1 kHz");
        Check(m.Streams.Count == 3 && m.Streams[0].Type == "video", "three streams, video first");
        Check(m.DurationMs > 1900, "its duration");
        MediaInfo h = AudioExtract.ProbeInfo(Path.Combine(media, "hls_muxed", "master.m3u8"));
        Check(h.AudioStreams.Count == 2 && h.AudioStreams[0].SameAudioAs.Count == 1 && h.AudioStreams[0].SameAudioAs[0] == 3 &&
              h.AudioStreams[1].VariantBandwidth > h.AudioStreams[0].VariantBandwidth, "a presentation's same audio and its costs");
        MediaInfo t = AudioExtract.ProbeInfo(Path.Combine(media, "tracks.mkv"));
        Check(t.AudioStreams.Exists(a => a.Disposition.Commentary && a.Title != ""), "a commentary track with its title");
        try {
            AudioExtract.ProbeInfo(Path.Combine(media, "absent.mp4"));
            Check(false, "a missing file throws");
        } catch (AudioExtractException e) {
            Check(e.Kind == ErrorKind.Input && e.Message.Contains(Header.ReasonNotFound), "missing: " + e.Kind + " " + e.Message);
        }
    }

    static async Task CopyWithProgressToAName(string media, string work)
    {
        string output = Path.Combine(work, "Ça fait 🎵 – ünï.m4a");
        var seen = new List<ExtractProgress>();
        var progress = new Reporter(p => { lock (seen) seen.Add(p); });
        ExtractResult r = await AudioExtract.ExtractAsync(Path.Combine(media, "mp4_two.mp4"), output, -1, progress);
        Check(r.Codec == "aac" && r.PacketsWritten > 0, "the copy's result");
        Check(r.OutPath == output, "the result names the output as given: " + r.OutPath);
        Check(File.Exists(output) && new FileInfo(output).Length == r.OutSizeBytes, "the file is there, of the size reported");
        lock (seen) {
            Check(seen.Count >= 1, "progress was reported");
            Check(seen.Count > 0 && seen[seen.Count - 1].State == SessionState.Done && seen[seen.Count - 1].Percent == 100,
                  "the last progress is the end");
        }
    }

    static async Task CancelByToken(string fifo, string work)
    {
        string output = Path.Combine(work, "never.mka");
        using (var stop = new CancellationTokenSource()) {
            bool running = false;
            var progress = new Reporter(p => { if (p.State == SessionState.Running) { running = true; stop.Cancel(); } });
            try {
                await AudioExtract.ExtractAsync(fifo, output, -1, progress, stop.Token);
                Check(false, "a cancelled copy ends cancelled");
            } catch (OperationCanceledException) {
            }
            Check(running, "the copy ran before it was cancelled");
        }
        Check(!File.Exists(output), "a cancelled copy leaves no file");
        AllSessionsFree();
    }

    static async Task WaitsForAHeldSession(string media, string work, string fifo)
    {
        var held = new List<ExtractionSession>();
        for (int i = 0; i < Header.MaxSessions; i++)
            held.Add(ExtractionSession.Start(fifo, Path.Combine(work, $"held{i}.mka")));
        Task<ExtractResult> copy = AudioExtract.ExtractAsync(Path.Combine(media, "wav.wav"), Path.Combine(work, "w.wav"));
        await Task.Delay(300);
        Check(!copy.IsCompleted, "the copy waits while every session is held: " + copy.Status);
        held[0].Dispose();
        ExtractResult r = await copy;
        Check(r.Codec.StartsWith("pcm_"), "the waiting copy ran once a session was free");
        foreach (var s in held)
            s.Dispose();
        AllSessionsFree();
    }

    static async Task ErrorsHaveKinds(string media, string work)
    {
        var rows = new[] {
            (what: "an extension no container has", input: "mp4_two.mp4", output: "x.nope", stream: -1, kind: ErrorKind.Format, text: Header.TextBadExtension),
            (what: "a stream that is not audio", input: "mp4_two.mp4", output: "x.m4a", stream: 0, kind: ErrorKind.Input, text: Header.TextNoAudioStream),
            (what: "AAC into FLAC", input: "mp4_two.mp4", output: "x.flac", stream: -1, kind: ErrorKind.Format, text: Header.TextWriteHeader),
            (what: "an empty output path", input: "mp4_two.mp4", output: "", stream: -1, kind: ErrorKind.Usage, text: "a path is empty"),
        };
        foreach (var row in rows) {
            try {
                await AudioExtract.ExtractAsync(Path.Combine(media, row.input), row.output == "" ? "" : Path.Combine(work, row.output), row.stream);
                Check(false, row.what + ": no error");
            } catch (AudioExtractException e) {
                Check(e.Kind == row.kind && e.Message.StartsWith(row.text), $"{row.what}: {e.Kind} {e.Message}");
            }
        }
        Check(Directory.GetFiles(work, "x.*").Length == 0, "failed copies leave no file");
    }

    static void DisposedSession(string media, string work)
    {
        var s = ExtractionSession.Start(Path.Combine(media, "wav.wav"), Path.Combine(work, "d.wav"));
        s.Dispose();
        s.Dispose();  // a second Dispose does nothing
        try {
            var _ = s.State;
            Check(false, "a disposed session throws");
        } catch (ObjectDisposedException) {
        }
        AllSessionsFree();
    }

    // Every session can be started again: nothing was left held.
    static void AllSessionsFree()
    {
        var ids = new List<int>();
        for (int i = 0; i < Header.MaxSessions; i++)
            ids.Add(AudioExtract.Start("/nonexistent/in.wav", "/nonexistent/out.wav"));
        Check(ids.TrueForAll(id => id >= 0), "all sessions are free: " + string.Join(",", ids));
        foreach (int id in ids)
            if (id >= 0)
                AudioExtract.Free(id);
    }

    // IProgress that reports on the caller's thread, so the test sees every report before the Task ends.
    sealed class Reporter : IProgress<ExtractProgress>
    {
        readonly Action<ExtractProgress> fn;
        public Reporter(Action<ExtractProgress> fn) { this.fn = fn; }
        public void Report(ExtractProgress p) => fn(p);
    }
}
