// A C# host: probes a file, extracts its first audio stream and shows the progress.
//   Mono:  mcs -out:extract.exe Program.cs AudioExtract.cs && mono extract.exe INPUT OUTPUT
//   .NET:  a console project with both files (dotnet run -- INPUT OUTPUT)
// Exits 0 when the copy is done.
using System;
using System.Threading;
using Belmarun;

static class Program
{
    static int Main(string[] args)
    {
        if (args.Length != 2) {
            Console.Error.WriteLine("usage: extract INPUT OUTPUT");
            return 2;
        }
        Console.WriteLine("library " + AudioExtract.Version());
        Console.WriteLine(AudioExtract.Probe(args[0]));
        int id = AudioExtract.Start(args[0], args[1]);
        if (id < 0) {
            Console.Error.WriteLine("cannot start: " + id);
            return 1;
        }
        int state;
        // The session calls belong to one thread at a time: this one polls (a UI would use a timer).
        while (!AudioExtract.Ended(state = AudioExtract.Status(id))) {
            Console.Error.WriteLine(AudioExtract.Progress(id));
            Thread.Sleep(100);
        }
        Console.WriteLine(AudioExtract.Result(id));
        AudioExtract.Free(id);
        return state == AudioExtract.Done ? 0 : 1;
    }
}
