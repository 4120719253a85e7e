// The eight calls of belmarun-audioextract for C#, by P/Invoke: .NET 5 or later on Windows and Linux, and
// Mono. Session.cs builds a disposable session and a Task-based extract on them, Reports.cs the typed
// reports. The library is found by its plain name: belmarun-audioextract.dll on Windows, and on Linux
// libbelmarun-audioextract.so (the runtimes add the prefix and suffix themselves), beside the application
// or on the loader's path. Elsewhere:
//   .NET: the resolver below loads it from the folder AUDIOEXTRACT_LIB_DIR names;
//   Mono: a dllmap in the application's .config file (see extract.exe.config).
// Paths go in as UTF-8; the reports come back as UTF-8 JSON in the library's own buffers, copied here.
//
// The library's calls are made from one thread at a time: every call here takes one lock, so any thread may
// use them (a Task's continuation, a UI timer, a thread pool). Free of a copy still running waits for its
// worker under the lock: ExtractionSession cancels and waits for the end first, so it never does.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Belmarun
{
    public static partial class AudioExtract
    {
        const string Lib = "belmarun-audioextract";

        public const int Pending = Header.StatePending, Running = Header.StateRunning, Done = Header.StateDone,
                         Cancelled = Header.StateCancelled, Failed = Header.StateFailed;
        public const int MaxSessions = Header.MaxSessions;

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] static extern IntPtr audioextract_probe(byte[] path);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] static extern int audioextract_start(byte[] inPath, byte[] outPath, int streamIndex);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] static extern int audioextract_status(int id);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] static extern IntPtr audioextract_progress(int id);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] static extern IntPtr audioextract_result(int id);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] static extern void audioextract_cancel(int id);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] static extern void audioextract_free(int id);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] static extern IntPtr audioextract_version();

        static readonly object Gate = new object();

#if NETCOREAPP3_0_OR_GREATER
        static AudioExtract()
        {
            NativeLibrary.SetDllImportResolver(typeof(AudioExtract).Assembly, (name, assembly, path) =>
            {
                string dir = Environment.GetEnvironmentVariable("AUDIOEXTRACT_LIB_DIR");
                if (name != Lib || string.IsNullOrEmpty(dir))
                    return IntPtr.Zero;  // the runtime's own search
                string file = OperatingSystem.IsWindows() ? "belmarun-audioextract.dll" : "libbelmarun-audioextract.so.1";
                return NativeLibrary.Load(System.IO.Path.Combine(dir, file));
            });
        }
#endif

        static byte[] Utf8(string s) => Encoding.UTF8.GetBytes(s + "\0");

        // Marshal.PtrToStringUTF8 is .NET's; this reads the same on Mono.
        static string Text(IntPtr p)
        {
            if (p == IntPtr.Zero)
                return "";
            int n = 0;
            while (Marshal.ReadByte(p, n) != 0)
                n++;
            byte[] bytes = new byte[n];
            Marshal.Copy(p, bytes, 0, n);
            return Encoding.UTF8.GetString(bytes);
        }

        // The probe's JSON report (its buffer is copied before the lock is let go).
        public static string Probe(string path) { lock (Gate) return Text(audioextract_probe(Utf8(path))); }
        // A session id (0 to 3), or negative: -1 a bad path, -2 no free session, -3 no thread.
        public static int Start(string input, string output, int stream = -1)
        {
            lock (Gate) return audioextract_start(Utf8(input), Utf8(output), stream);
        }
        public static int Status(int id) { lock (Gate) return audioextract_status(id); }
        public static string Progress(int id) { lock (Gate) return Text(audioextract_progress(id)); }
        public static string Result(int id) { lock (Gate) return Text(audioextract_result(id)); }
        public static void Cancel(int id) { lock (Gate) audioextract_cancel(id); }
        // Cancels a copy that still runs, waits for its worker and gives the session back: once per session.
        public static void Free(int id) { lock (Gate) audioextract_free(id); }
        public static string Version() { lock (Gate) return Text(audioextract_version()); }
        public static bool Ended(int state) => state != Pending && state != Running;
    }
}
