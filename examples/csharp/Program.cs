// A C# host: probes a file, extracts its first audio stream with progress, and cancels on Ctrl-C.
//   Mono:  mcs -out:extract.exe *.cs && mono extract.exe INPUT OUTPUT
//   .NET:  a console project with these files (dotnet run -- INPUT OUTPUT)
// Exits 0 when the copy is done, 1 when it failed, 130 when cancelled.
using System;
using System.Threading;
using System.Threading.Tasks;
using Belmarun;

static class Program
{
    static int Main(string[] args) => Run(args).GetAwaiter().GetResult();

    static async Task<int> Run(string[] args)
    {
        if (args.Length != 2) {
            Console.Error.WriteLine("usage: extract INPUT OUTPUT");
            return 2;
        }
        Console.WriteLine("library " + AudioExtract.Version());
        try {
            MediaInfo info = await AudioExtract.ProbeInfoAsync(args[0]);
            foreach (AudioStreamInfo a in info.AudioStreams)
                Console.WriteLine($"#{a.Index} {a.Codec} {a.Channels} ch {a.SampleRate} Hz {a.Language} \"{a.Title}\" -> .{a.SuggestedExtension}");

            using (var stop = new CancellationTokenSource()) {
                Console.CancelKeyPress += (sender, e) => { e.Cancel = true; stop.Cancel(); };
                var shown = new Progress<ExtractProgress>(p => Console.Error.WriteLine($"{p.Percent:0.0}% {p.ProcessedMs} ms {p.Packets} packets"));
                ExtractResult r = await AudioExtract.ExtractAsync(args[0], args[1], -1, shown, stop.Token);
                Console.WriteLine($"{r.OutPath}: {r.Codec}, {r.PacketsWritten} packets, {r.OutSizeBytes} bytes");
                return 0;
            }
        } catch (OperationCanceledException) {
            Console.Error.WriteLine("cancelled");
            return 130;
        } catch (AudioExtractException e) {
            Console.Error.WriteLine($"{e.Kind}: {e.Message}");
            return 1;
        }
    }
}
