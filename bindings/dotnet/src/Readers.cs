// The two kinds of reader, each owning its native handle.
using System;

namespace KeycardKit
{
    /// <summary>An open reader. Dispose closes it.</summary>
    public abstract class Reader : IDisposable
    {
        internal ReaderHandle Handle { get; private set; }

        internal Reader(Func<Native.Result, Tuple<int, ReaderHandle, Native.Result>> open)
        {
            Native.Load();
            var opened = open(Native.NewResult());
            Encoder.Check(opened.Item1, opened.Item3, null, null);
            Handle = opened.Item2;
        }

        internal ReaderHandle Open()
        {
            if (Handle == null || Handle.IsClosed) throw new ObjectDisposedException(GetType().Name);
            return Handle;
        }

        /// <summary>Closes the reader; operations on it then throw ObjectDisposedException.</summary>
        public void Dispose()
        {
            if (Handle != null) Handle.Dispose();
        }
    }

    /// <summary>The RF reader on a serial port "COM1" to "COM9" (on Linux, the
    /// device ZARVEL_COM&lt;n&gt; names). Throws ReaderException when the port
    /// cannot be opened, ArgumentException for another port name.</summary>
    public sealed class RfReader : Reader
    {
        /// <summary>The port it was opened on, "COM1" and so on.</summary>
        public string Port { get; private set; }

        /// <summary>Opens the RF reader on port.</summary>
        public RfReader(string port = "COM1")
            : base(result => {
                ReaderHandle handle;
                int outcome = Native.kk_rf_open(port ?? "", out handle, ref result);
                return Tuple.Create(outcome, handle, result);
            })
        {
            Port = port;
        }
    }

    /// <summary>The contact reader (mwic_32's auto_init; MWIC_CARD and MWIC_READER
    /// choose the card image or PC/SC reader). Throws ReaderException when it
    /// cannot be opened.</summary>
    public sealed class ContactReader : Reader
    {
        /// <summary>Opens the contact reader (port 0 and 9600 baud for the usual one).</summary>
        public ContactReader(int port = 0, int baud = 9600)
            : base(result => {
                ReaderHandle handle;
                int outcome = Native.kk_contact_open(port, baud, out handle, ref result);
                return Tuple.Create(outcome, handle, result);
            })
        {
        }
    }
}
