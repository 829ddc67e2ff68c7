// The C API (keycardkit.h) as P/Invoke declarations. Every export is stdcall
// on 32-bit Windows and has the platform's one convention elsewhere, where
// CallingConvention.StdCall is ignored. The library is "keycardkit":
// keycardkit.dll on Windows; on Linux libkeycardkit.so.1, by Mono's dllmap
// (KeycardKit.dll.config) or, on .NET, by the resolver below.
using System;
using System.Runtime.InteropServices;

namespace KeycardKit
{
    internal static class Native
    {
        internal const string Library = "keycardkit";
        internal const int RecordSize = 24;
        internal const int DataHeaderSize = 17;
        internal const int DataRecordSize = 8;
        internal const int MaxRecordCount = 1015;
        internal const int UidSize = 24;
        internal const int MeaningSize = 160;

        // kk_outcome
        internal const int Ok = 0, Failed = 1, NotVerified = 2, NoCard = 3, Cancelled = 4,
                           BadInput = 5, BadChecksum = 6, Unreachable = 7, BadKey = 8,
                           BadArgument = 9, ReaderError = 10, Internal = 11;

        [StructLayout(LayoutKind.Sequential)]
        internal struct Result
        {
            public int Outcome;
            public int Code;
            public int Field;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = MeaningSize)] public byte[] Meaning;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct DateTimeC
        {
            public int Year, Month, Day, Hour, Minute;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct TimeOfDayC
        {
            public int Hour, Minute;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct KeyC
        {
            public int CardType;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 8)] public byte[] Hotel;
            public int Area, Floor, Room, CardSerial, FloorCount;
            public DateTimeC ValidFrom, ValidTo;
            public TimeOfDayC TimeFrom, TimeTo;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct WriteResultC
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = RecordSize)] public byte[] Record;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = UidSize)] public byte[] CardUid;
            public int Verified;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ReadResultC
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = RecordSize)] public byte[] Record;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = UidSize)] public byte[] CardUid;
            public int HasKey;
            public KeyC Key;
        }

        const CallingConvention Call = CallingConvention.StdCall;

        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_key_init(ref KeyC key);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_key_check(ref KeyC key, ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_key_pack(ref KeyC key, [Out] byte[] record, ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_key_unpack(byte[] record, ref KeyC key, ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_record_seal([In, Out] byte[] record, ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern IntPtr kk_field_name(int field);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern IntPtr kk_outcome_name(int outcome);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_status_text(int code, int reader, [Out] byte[] text, int size);
        [DllImport(Library, CallingConvention = Call, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int kk_rf_open(string port, out ReaderHandle reader, ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_contact_open(int port, int baud, out ReaderHandle reader,
                                                   ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern void kk_reader_close(IntPtr reader);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern CancelHandle kk_cancel_new();
        [DllImport(Library, CallingConvention = Call)]
        internal static extern void kk_cancel_request(CancelHandle cancel);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern void kk_cancel_free(IntPtr cancel);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_write_key(ReaderHandle reader, int card, ref KeyC key, int verify,
                                                int waitMs, CancelHandle cancel,
                                                ref WriteResultC written, ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_write_record(ReaderHandle reader, int card, byte[] record,
                                                   int verify, int waitMs, CancelHandle cancel,
                                                   ref WriteResultC written, ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_read_key(ReaderHandle reader, int card, int waitMs,
                                               CancelHandle cancel, ref ReadResultC read,
                                               ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_read_records(ReaderHandle reader, int card, int first, int count,
                                                   int waitMs, CancelHandle cancel,
                                                   [Out] byte[] header, [Out] byte[] records,
                                                   out int delivered, out int firstDelivered,
                                                   [Out] byte[] cardUid, ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern int kk_issue_card(ReaderHandle reader, int card, int waitMs,
                                                 CancelHandle cancel, [Out] byte[] cardUid,
                                                 ref Result result);
        [DllImport(Library, CallingConvention = Call)]
        internal static extern IntPtr kk_version();

        internal static Result NewResult()
        {
            return new Result { Meaning = new byte[MeaningSize] };
        }

        internal static string Text(byte[] bytes)
        {
            int end = Array.IndexOf(bytes, (byte)0);
            return System.Text.Encoding.UTF8.GetString(bytes, 0, end < 0 ? bytes.Length : end);
        }

        internal static string Text(IntPtr text)
        {
            return text == IntPtr.Zero ? "" : Marshal.PtrToStringAnsi(text);
        }

        static readonly object loadLock = new object();
        static bool loaded;

        /// <summary>Loads the library once; throws LibraryNotFoundException naming
        /// it and where it was looked for.</summary>
        internal static void Load()
        {
            lock (loadLock)
            {
                if (loaded) return;
                try
                {
                    kk_version();
                }
                catch (DllNotFoundException e)
                {
                    throw new LibraryNotFoundException(
                        "cannot load the kit's C API (" + FileName() + ", on " + SearchPath() +
                        "): " + e.Message, e);
                }
                catch (EntryPointNotFoundException e)
                {
                    throw new LibraryNotFoundException(
                        FileName() + " has no export kk_version: not the kit's C API", e);
                }
                loaded = true;
            }
        }

        static string FileName()
        {
            return Environment.OSVersion.Platform == PlatformID.Win32NT ? "keycardkit.dll"
                                                                         : "libkeycardkit.so.1";
        }

        static string SearchPath()
        {
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                return "the program's folder and PATH";
            string path = Environment.GetEnvironmentVariable("LD_LIBRARY_PATH");
            return string.IsNullOrEmpty(path) ? "the system's library path (LD_LIBRARY_PATH is empty)"
                                              : "LD_LIBRARY_PATH=" + path + " and the system's library path";
        }

#if NET5_0_OR_GREATER
        static Native()
        {
            NativeLibrary.SetDllImportResolver(typeof(Native).Assembly, (name, assembly, path) => {
                if (name == Library && OperatingSystem.IsLinux())
                    return NativeLibrary.Load("libkeycardkit.so.1", assembly, path);
                return IntPtr.Zero;
            });
        }
#endif
    }

    /// <summary>An open reader of the C API; closed with kk_reader_close.</summary>
    internal sealed class ReaderHandle : SafeHandle
    {
        ReaderHandle() : base(IntPtr.Zero, true) {}
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.kk_reader_close(handle);
            return true;
        }
    }

    /// <summary>A cancellation handle of the C API; freed with kk_cancel_free.</summary>
    internal sealed class CancelHandle : SafeHandle
    {
        CancelHandle() : base(IntPtr.Zero, true) {}
        internal static CancelHandle None { get { return new CancelHandle(); } }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.kk_cancel_free(handle);
            return true;
        }
    }
}
