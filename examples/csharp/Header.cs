// The library header's constants for C#, made from include/audioextract.h by
// scripts/header_constants.py --csharp. Do not edit.
namespace Belmarun
{
    public static class Header
    {
        public const int StatePending = 0;
        public const int StateRunning = 2;
        public const int StateDone = 3;
        public const int StateCancelled = 4;
        public const int StateFailed = 5;
        public const int MaxSessions = 4;
        public const int MaxPathBytes = 1198;
        public const int ErrBadPath = -1;
        public const int ErrNoSlot = -2;
        public const int ErrThread = -3;
        public const string TextOpenInput = "cannot open input";
        public const string TextNoStreamInfo = "no stream info";
        public const string TextNoAudioStream = "no audio stream";
        public const string TextReadFailed = "read failed";
        public const string TextFormatChanges = "audio format changes mid-stream";
        public const string ReasonNotFound = "No such file or directory";
        public const string ReasonPermission = "Permission denied";
        public const string ReasonIsFolder = "Is a directory";
        public const string ReasonRefused = "Connection refused";
        public const string ReasonReset = "Connection reset";
        public const string ReasonUnreachable = "Host unreachable";
        public const string ReasonName = "Host name not resolved";
        public const string ReasonTls = "Certificate not trusted";
        public const string ReasonTimedOut = "Timed out";
        public const string ReasonListUnchecked = "List not followed: its entries would be opened unchecked";
        public const string TextBadExtension = "cannot create output (bad extension?)";
        public const string TextNewStream = "new stream failed";
        public const string TextParamCopy = "param copy failed";
        public const string TextOpenOutput = "cannot open output file";
        public const string TextWriteHeader = "write header failed (codec/container mismatch?)";
        public const string TextWriteFrame = "write frame failed";
        public const string TextWriteTrailer = "write trailer failed";
        public const string TextRename = "output rename failed";
        public const string TextNoMemory = "out of memory";
        public static readonly string[] InputTexts = { TextOpenInput, TextNoStreamInfo, TextNoAudioStream, TextReadFailed, TextFormatChanges };
    }
}
