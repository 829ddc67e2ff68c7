// The exceptions of KeycardKit: one class per family of failure.
using System;

namespace KeycardKit
{
    /// <summary>A card or reader operation that did not succeed. Code is the
    /// library's result code of the deciding call, Meaning what it means; Record
    /// and CardUid carry the record bytes and the card's serial when the
    /// operation got them.</summary>
    public class CardException : Exception
    {
        /// <summary>The library's result code of the deciding call (0: none).</summary>
        public int Code { get; private set; }
        /// <summary>One line saying what went wrong.</summary>
        public string Meaning { get; private set; }
        /// <summary>The record sent or read, when the operation has one; else null.</summary>
        public byte[] Record { get; internal set; }
        /// <summary>The card's serial as hex, when a card was seen; else null.</summary>
        public string CardUid { get; internal set; }

        /// <summary>A failure with its meaning and result code.</summary>
        public CardException(string meaning, int code)
            : base(meaning + " (code " + code + ")")
        {
            Meaning = meaning;
            Code = code;
        }
    }

    /// <summary>A library call failed: the card refused (a wrong password or
    /// security code, a protected card) or the reader reported a status.</summary>
    public class CardFailedException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public CardFailedException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>The card acknowledged the write but the record read back differs:
    /// written but not verified. Record holds the bytes sent.</summary>
    public class NotVerifiedException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public NotVerifiedException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>No card was presented within the wait.</summary>
    public class NoCardException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public NoCardException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>The wait for a card was cancelled.</summary>
    public class CancelledException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public CancelledException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>The request does not fit the card or reader (a contact card on the
    /// RF reader); nothing was sent.</summary>
    public class BadInputException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public BadInputException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>The key record's checksum is wrong: a damaged record, a blank card
    /// or a card of another site. Record holds the bytes read.</summary>
    public class BadChecksumException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public BadChecksumException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>The reader does not answer.</summary>
    public class ReaderUnreachableException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public ReaderUnreachableException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>The reader cannot be opened: missing, or in use.</summary>
    public class ReaderException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public ReaderException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>The record's checksum is right but its dates are no dates.</summary>
    public class BadRecordException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public BadRecordException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>A failure inside the library (out of memory).</summary>
    public class InternalException : CardException
    {
        /// <summary>A failure with its meaning and result code.</summary>
        public InternalException(string meaning, int code) : base(meaning, code) {}
    }

    /// <summary>A key field out of range or malformed. Field is the field's name
    /// as the service spells it ("room"), Reason what is wrong with it.</summary>
    public class KeyFieldException : ArgumentException
    {
        /// <summary>The field's name as the service spells it ("room").</summary>
        public string Field { get; private set; }
        /// <summary>What is wrong with it ("300 is outside 0 to 255").</summary>
        public string Reason { get; private set; }

        /// <summary>A bad field and the reason.</summary>
        public KeyFieldException(string field, string reason) : base(field + ": " + reason, field)
        {
            Field = field;
            Reason = reason;
        }

        /// <summary>"field: reason".</summary>
        public override string Message { get { return Field + ": " + Reason; } }
    }

    /// <summary>The native library could not be loaded; the message names it and
    /// where it was looked for.</summary>
    public class LibraryNotFoundException : DllNotFoundException
    {
        /// <summary>The message names the library and where it was looked for.</summary>
        public LibraryNotFoundException(string message, Exception inner) : base(message, inner) {}
    }
}
