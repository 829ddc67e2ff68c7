// The card operations and the record conversion: one call of the C API each,
// its outcome turned into a return value or one exception.
using System;
using System.Collections.Generic;
using System.Threading;

namespace KeycardKit
{
    /// <summary>A key write that succeeded. Verified: read back and found equal.
    /// Record: the 24 bytes sent, byte 23 the checksum.</summary>
    public sealed class WriteResult
    {
        /// <summary>Read back and found equal.</summary>
        public bool Verified { get; internal set; }
        /// <summary>The 24 bytes sent, byte 23 the checksum.</summary>
        public byte[] Record { get; internal set; }
        /// <summary>The card's serial as upper-case hex.</summary>
        public string CardUid { get; internal set; }
    }

    /// <summary>A data-card read: the 17 header bytes, the number of the first
    /// record delivered, the records (8 bytes each) and the card's serial.</summary>
    public sealed class RecordsResult
    {
        /// <summary>The 2-byte header and the 15-byte header extension.</summary>
        public byte[] Header { get; internal set; }
        /// <summary>The number of the first record delivered.</summary>
        public int First { get; internal set; }
        /// <summary>The records read, 8 bytes each.</summary>
        public IList<byte[]> Records { get; internal set; }
        /// <summary>The card's serial as upper-case hex; empty for an AT24C64.</summary>
        public string CardUid { get; internal set; }
    }

    /// <summary>Writes, reads and converts keys. Every operation waits up to
    /// wait for a card (null: tries once) and ends early, with
    /// CancelledException, when cancel is cancelled.</summary>
    public static class Encoder
    {
        /// <summary>Writes key to a card (Em4150, T5557, Sle4442) and, unless
        /// verify is false, reads it back. Throws KeyFieldException before anything
        /// is sent for a bad key, NotVerifiedException when the card did not keep
        /// the record, and the CardException of any other failure.</summary>
        public static WriteResult WriteKey(Reader reader, Card card, Key key, bool verify = true,
                                           TimeSpan? wait = null,
                                           CancellationToken cancel = default(CancellationToken))
        {
            var c = ToNative(key);
            return Write((ReaderHandle handle, int waitMs, CancelHandle cancelHandle,
                          ref Native.WriteResultC written,
                          ref Native.Result result) =>
                             Native.kk_write_key(handle, (int)card, ref c, verify ? 1 : 0, waitMs,
                                                 cancelHandle, ref written, ref result),
                         reader, wait, cancel);
        }

        /// <summary>As WriteKey, for 24 record bytes (0 to 22 written as they are).</summary>
        public static WriteResult WriteRecord(Reader reader, Card card, byte[] record, bool verify = true,
                                              TimeSpan? wait = null,
                                              CancellationToken cancel = default(CancellationToken))
        {
            byte[] bytes = RecordOf(record);
            return Write((ReaderHandle handle, int waitMs, CancelHandle cancelHandle,
                          ref Native.WriteResultC written,
                          ref Native.Result result) =>
                             Native.kk_write_record(handle, (int)card, bytes, verify ? 1 : 0, waitMs,
                                                    cancelHandle, ref written, ref result),
                         reader, wait, cancel);
        }

        /// <summary>The key on a card (Em4150, T5557, Sle4442). Throws
        /// BadChecksumException (Record: the bytes read), BadRecordException for a
        /// record without valid dates, and the other CardExceptions.</summary>
        public static Key ReadKey(Reader reader, Card card, TimeSpan? wait = null,
                                  CancellationToken cancel = default(CancellationToken))
        {
            var read = new Native.ReadResultC { Record = new byte[Native.RecordSize],
                                                CardUid = new byte[Native.UidSize],
                                                Key = NewKey() };
            var result = Native.NewResult();
            int outcome = Run(reader, wait, cancel, (handle, waitMs, cancelHandle) =>
                Native.kk_read_key(handle, (int)card, waitMs, cancelHandle, ref read, ref result));
            Check(outcome, result, read.Record, Native.Text(read.CardUid));
            if (read.HasKey == 0)
                throw new BadRecordException("the record holds no valid dates", 0) {
                    Record = read.Record, CardUid = Native.Text(read.CardUid) };
            return FromNative(read.Key);
        }

        /// <summary>Reads up to count (0 to 1015) records from record number first
        /// of a data card (Em4150, At24c64). A card without a data-card header
        /// throws CardFailedException with code 50.</summary>
        public static RecordsResult ReadRecords(Reader reader, Card card, int first, int count,
                                                TimeSpan? wait = null,
                                                CancellationToken cancel = default(CancellationToken))
        {
            if (count < 0 || count > Native.MaxRecordCount)
                throw new ArgumentOutOfRangeException("count", "count must lie in 0 to 1015");
            var header = new byte[Native.DataHeaderSize];
            var records = new byte[Math.Max(1, count * Native.DataRecordSize)];
            var uid = new byte[Native.UidSize];
            int delivered = 0, firstDelivered = 0;
            var result = Native.NewResult();
            int outcome = Run(reader, wait, cancel, (handle, waitMs, cancelHandle) =>
                Native.kk_read_records(handle, (int)card, first, count, waitMs, cancelHandle, header,
                                       records, out delivered, out firstDelivered, uid, ref result));
            Check(outcome, result, null, Native.Text(uid));
            var list = new List<byte[]>();
            for (int i = 0; i < delivered; ++i)
            {
                var one = new byte[Native.DataRecordSize];
                Array.Copy(records, i * Native.DataRecordSize, one, 0, one.Length);
                list.Add(one);
            }
            return new RecordsResult { Header = header, First = firstDelivered, Records = list,
                                       CardUid = Native.Text(uid) };
        }

        /// <summary>Gives a factory-fresh card (Em4150, T5557, Sle4442) this
        /// installation's password; returns the card's serial as hex.</summary>
        public static string IssueCard(Reader reader, Card card, TimeSpan? wait = null,
                                       CancellationToken cancel = default(CancellationToken))
        {
            var uid = new byte[Native.UidSize];
            var result = Native.NewResult();
            int outcome = Run(reader, wait, cancel, (handle, waitMs, cancelHandle) =>
                Native.kk_issue_card(handle, (int)card, waitMs, cancelHandle, uid, ref result));
            Check(outcome, result, null, null);
            return Native.Text(uid);
        }

        /// <summary>The 24 record bytes of key as the encoder form writes them,
        /// byte 23 zero (Seal computes the checksum).</summary>
        public static byte[] Pack(Key key)
        {
            var c = ToNative(key);
            var record = new byte[Native.RecordSize];
            var result = Native.NewResult();
            Check(Native.kk_key_pack(ref c, record, ref result), result, null, null);
            return record;
        }

        /// <summary>The key held by bytes 0 to 22 of record. Throws
        /// KeyFieldException naming a date or time whose bytes are no date.</summary>
        public static Key Unpack(byte[] record)
        {
            byte[] bytes = RecordOf(record);
            Native.Load();
            var c = NewKey();
            var result = Native.NewResult();
            Check(Native.kk_key_unpack(bytes, ref c, ref result), result, null, null);
            return FromNative(c);
        }

        /// <summary>record with byte 23 set to the checksum the card library writes
        /// (this installation's seed).</summary>
        public static byte[] Seal(byte[] record)
        {
            byte[] bytes = (byte[])RecordOf(record).Clone();
            Native.Load();
            var result = Native.NewResult();
            Check(Native.kk_record_seal(bytes, ref result), result, null, null);
            return bytes;
        }

        /// <summary>What a library result code means, for a code from the RF reader
        /// (contact false) or the contact reader (contact true).</summary>
        public static string StatusText(int code, bool contact = false)
        {
            Native.Load();
            var text = new byte[Native.MeaningSize];
            int length = Native.kk_status_text(code, contact ? 1 : 0, text, text.Length);
            if (length >= text.Length)
            {
                text = new byte[length + 1];
                Native.kk_status_text(code, contact ? 1 : 0, text, text.Length);
            }
            return Native.Text(text);
        }

        /// <summary>The native kit's version.</summary>
        public static string Version()
        {
            Native.Load();
            return Native.Text(Native.kk_version());
        }

        // ---- Plumbing ---------------------------------------------------------

        delegate int WriteCall(ReaderHandle handle, int waitMs, CancelHandle cancel,
                               ref Native.WriteResultC written, ref Native.Result result);

        static WriteResult Write(WriteCall call, Reader reader, TimeSpan? wait, CancellationToken cancel)
        {
            var written = new Native.WriteResultC { Record = new byte[Native.RecordSize],
                                                    CardUid = new byte[Native.UidSize] };
            var result = Native.NewResult();
            int outcome = Run(reader, wait, cancel, (handle, waitMs, cancelHandle) =>
                call(handle, waitMs, cancelHandle, ref written, ref result));
            Check(outcome, result, written.Record, Native.Text(written.CardUid));
            return new WriteResult { Verified = written.Verified != 0, Record = written.Record,
                                     CardUid = Native.Text(written.CardUid) };
        }

        // Runs one operation with the wait in milliseconds and, when the token can
        // be cancelled, a native cancellation handle it triggers.
        static int Run(Reader reader, TimeSpan? wait, CancellationToken cancel,
                       Func<ReaderHandle, int, CancelHandle, int> call)
        {
            if (reader == null) throw new ArgumentNullException("reader");
            ReaderHandle handle = reader.Open();
            double ms = wait.HasValue ? wait.Value.TotalMilliseconds : 0;
            if (ms < 0 || ms > int.MaxValue) throw new ArgumentOutOfRangeException("wait");
            if (!cancel.CanBeCanceled) return call(handle, (int)ms, CancelHandle.None);
            using (CancelHandle cancelHandle = Native.kk_cancel_new())
            using (cancel.Register(() => Native.kk_cancel_request(cancelHandle)))
                return call(handle, (int)ms, cancelHandle);
        }

        internal static void Check(int outcome, Native.Result result, byte[] record, string uid)
        {
            if (outcome == Native.Ok) return;
            string meaning = Native.Text(result.Meaning);
            CardException error;
            switch (outcome)
            {
            case Native.BadKey:
                string field = Native.Text(Native.kk_field_name(result.Field));
                string prefix = field + ": ";
                throw new KeyFieldException(field, meaning.StartsWith(prefix, StringComparison.Ordinal)
                                                       ? meaning.Substring(prefix.Length) : meaning);
            case Native.BadArgument: throw new ArgumentException(meaning);
            case Native.NotVerified: error = new NotVerifiedException(meaning, result.Code); break;
            case Native.NoCard: error = new NoCardException(meaning, result.Code); break;
            case Native.Cancelled: error = new CancelledException(meaning, result.Code); break;
            case Native.BadInput: error = new BadInputException(meaning, result.Code); break;
            case Native.BadChecksum: error = new BadChecksumException(meaning, result.Code); break;
            case Native.Unreachable: error = new ReaderUnreachableException(meaning, result.Code); break;
            case Native.ReaderError: error = new ReaderException(meaning, result.Code); break;
            case Native.Internal: error = new InternalException(meaning, result.Code); break;
            default: error = new CardFailedException(meaning, result.Code); break;
            }
            error.Record = record;
            error.CardUid = string.IsNullOrEmpty(uid) ? null : uid;
            throw error;
        }

        static byte[] RecordOf(byte[] record)
        {
            if (record == null || record.Length != Native.RecordSize)
                throw new ArgumentException("a key record has 24 bytes", "record");
            return record;
        }

        static Native.KeyC NewKey()
        {
            return new Native.KeyC { Hotel = new byte[8] };
        }

        static Native.KeyC ToNative(Key key)
        {
            if (key == null) throw new ArgumentNullException("key");
            key.Validate();
            Native.Load();
            var c = NewKey();
            c.CardType = key.CardType;
            System.Text.Encoding.ASCII.GetBytes(key.Hotel, 0, key.Hotel.Length, c.Hotel, 0);
            c.Area = key.Area;
            c.Floor = key.Floor;
            c.Room = key.Room;
            c.CardSerial = key.CardSerial;
            c.FloorCount = key.FloorCount;
            c.ValidFrom = ToNative(key.ValidFrom);
            c.ValidTo = ToNative(key.ValidTo);
            c.TimeFrom = new Native.TimeOfDayC { Hour = key.TimeFrom.Hours, Minute = key.TimeFrom.Minutes };
            c.TimeTo = new Native.TimeOfDayC { Hour = key.TimeTo.Hours, Minute = key.TimeTo.Minutes };
            return c;
        }

        static Native.DateTimeC ToNative(DateTime v)
        {
            return new Native.DateTimeC { Year = v.Year, Month = v.Month, Day = v.Day, Hour = v.Hour,
                                          Minute = v.Minute };
        }

        static Key FromNative(Native.KeyC c)
        {
            return new Key {
                CardType = c.CardType, Hotel = Native.Text(c.Hotel), Area = c.Area, Floor = c.Floor,
                Room = c.Room, CardSerial = c.CardSerial, FloorCount = c.FloorCount,
                ValidFrom = new DateTime(c.ValidFrom.Year, c.ValidFrom.Month, c.ValidFrom.Day,
                                         c.ValidFrom.Hour, c.ValidFrom.Minute, 0),
                ValidTo = new DateTime(c.ValidTo.Year, c.ValidTo.Month, c.ValidTo.Day, c.ValidTo.Hour,
                                       c.ValidTo.Minute, 0),
                TimeFrom = new TimeSpan(c.TimeFrom.Hour, c.TimeFrom.Minute, 0),
                TimeTo = new TimeSpan(c.TimeTo.Hour, c.TimeTo.Minute, 0),
            };
        }
    }
}
