// A copy as a .NET program holds it: ExtractionSession, disposable, and AudioExtract.ExtractAsync, a Task
// with IProgress and a CancellationToken; AudioExtract.ProbeInfo, the typed probe. Failures are
// AudioExtractException with a kind to switch on.
using System;
using System.Threading;
using System.Threading.Tasks;

namespace Belmarun
{
    // What kind of failure an error is.
    public enum ErrorKind
    {
        Busy,       // every session is held
        Usage,      // a path empty or too long
        Input,      // the input cannot be read: missing, not media, no audio stream, a read that broke
        Network,    // the input's server: refused, reset, unreachable, unresolved, untrusted, timed out
        Output,     // the output cannot be written: its folder, its name, a full disk
        Format,     // the output's container cannot hold the stream, or an unknown extension
        Cancelled,  // the copy was cancelled
        Other,      // out of memory, no worker thread, a report that could not be read
    }

    // A call that failed: Code is the start code of a session that could not start, or 0; Message is the
    // library's text ("no audio stream", "cannot open output file: ...").
    public sealed class AudioExtractException : Exception
    {
        public int Code { get; }
        public ErrorKind Kind { get; }

        public AudioExtractException(int code, string message, ErrorKind kind) : base(message)
        {
            Code = code;
            Kind = kind;
        }

        internal static AudioExtractException FromStart(int code)
        {
            switch (code) {
            case Header.ErrBadPath: return new AudioExtractException(code, "a path is empty or too long", ErrorKind.Usage);
            case Header.ErrNoSlot: return new AudioExtractException(code, "every session is in use", ErrorKind.Busy);
            case Header.ErrThread: return new AudioExtractException(code, "no worker thread could be made", ErrorKind.Other);
            default: return new AudioExtractException(code, "the session could not start", ErrorKind.Other);
            }
        }

        // The kind of one of the library's failure texts (a fixed beginning, then perhaps its cause).
        internal static AudioExtractException FromText(string text)
        {
            return new AudioExtractException(0, text, KindOf(text));
        }

        static ErrorKind KindOf(string text)
        {
            if (text == "cancelled")
                return ErrorKind.Cancelled;
            if (text.StartsWith(Header.TextOpenInput, StringComparison.Ordinal) || text.StartsWith("open: ", StringComparison.Ordinal)) {
                foreach (string reason in new[] { Header.ReasonRefused, Header.ReasonReset, Header.ReasonUnreachable,
                                                  Header.ReasonName, Header.ReasonTls, Header.ReasonTimedOut })
                    if (text.Contains(reason))
                        return ErrorKind.Network;
                return ErrorKind.Input;
            }
            foreach (string t in Header.InputTexts)
                if (text.StartsWith(t, StringComparison.Ordinal))
                    return ErrorKind.Input;
            foreach (string t in new[] { Header.TextBadExtension, Header.TextWriteHeader, Header.TextNewStream, Header.TextParamCopy })
                if (text.StartsWith(t, StringComparison.Ordinal))
                    return ErrorKind.Format;
            foreach (string t in new[] { Header.TextOpenOutput, Header.TextWriteFrame, Header.TextWriteTrailer, Header.TextRename })
                if (text.StartsWith(t, StringComparison.Ordinal))
                    return ErrorKind.Output;
            return ErrorKind.Other;
        }
    }

    // One extraction. Start throws AudioExtractException when no session can start; Dispose cancels a copy
    // that still runs, waits for it to stop and gives the session back. Any thread may use it.
    public sealed class ExtractionSession : IDisposable
    {
        int id;  // -1 once disposed

        ExtractionSession(int id) { this.id = id; }

        public static ExtractionSession Start(string input, string output, int stream = -1)
        {
            int id = AudioExtract.Start(input, output, stream);
            if (id < 0)
                throw AudioExtractException.FromStart(id);
            return new ExtractionSession(id);
        }

        public SessionState State => (SessionState)AudioExtract.Status(Id);
        public bool Ended => AudioExtract.Ended((int)State);
        public ExtractProgress Progress => Reports.ReadProgress(AudioExtract.Progress(Id));
        public string ResultText => AudioExtract.Result(Id);
        public void Cancel() => AudioExtract.Cancel(Id);

        // The result of a copy that has ended: the typed report when it is done, else its failure.
        public ExtractResult Result()
        {
            SessionState s = State;
            if (s == SessionState.Done)
                return Reports.ReadResult(ResultText);
            if (s == SessionState.Cancelled)
                throw new AudioExtractException(0, "cancelled", ErrorKind.Cancelled);
            if (s == SessionState.Failed)
                throw AudioExtractException.FromText(Reports.ErrorOf(ResultText));
            throw new InvalidOperationException("the copy has not ended");
        }

        public void Dispose()
        {
            int mine = Interlocked.Exchange(ref id, -1);
            if (mine < 0)
                return;
            // Cancelled and waited for here, so the library's lock is never held while a worker stops.
            AudioExtract.Cancel(mine);
            while (!AudioExtract.Ended(AudioExtract.Status(mine)))
                Thread.Sleep(5);
            AudioExtract.Free(mine);
        }

        int Id
        {
            get {
                int mine = Volatile.Read(ref id);
                if (mine < 0)
                    throw new ObjectDisposedException(nameof(ExtractionSession));
                return mine;
            }
        }
    }

    public static partial class AudioExtract
    {
        // The probe as a MediaInfo; throws AudioExtractException with the library's text for a file it
        // cannot read.
        public static MediaInfo ProbeInfo(string path) => Reports.ReadProbe(Probe(path));

        public static Task<MediaInfo> ProbeInfoAsync(string path) => Task.Run(() => ProbeInfo(path));

        // Copies one audio stream (the first when stream is negative). Waits for a free session while the
        // program holds all four; reports progress every poll; a cancelled token cancels the copy, which
        // leaves no file, and the Task ends cancelled. Failures are AudioExtractException.
        public static async Task<ExtractResult> ExtractAsync(string input, string output, int stream = -1,
                                                             IProgress<ExtractProgress> progress = null,
                                                             CancellationToken cancel = default(CancellationToken),
                                                             int pollMs = 50)
        {
            ExtractionSession session = null;
            while (session == null) {
                cancel.ThrowIfCancellationRequested();
                try {
                    session = ExtractionSession.Start(input, output, stream);
                } catch (AudioExtractException e) when (e.Kind == ErrorKind.Busy) {
                    await Task.Delay(pollMs, cancel).ConfigureAwait(false);
                }
            }
            using (session) {
                bool cancelled = false;
                while (!session.Ended) {
                    if (cancel.IsCancellationRequested && !cancelled) {
                        session.Cancel();
                        cancelled = true;
                    }
                    progress?.Report(session.Progress);
                    await Task.Delay(pollMs).ConfigureAwait(false);
                }
                progress?.Report(session.Progress);
                if (session.State == SessionState.Cancelled)
                    throw new OperationCanceledException(cancel);
                return session.Result();
            }
        }
    }
}
