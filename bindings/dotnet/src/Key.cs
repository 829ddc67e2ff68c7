// The typed guest key, with the service's fields, defaults and ranges.
using System;
using System.Globalization;

namespace KeycardKit
{
    /// <summary>Card kinds. Key records live on EM4150, T5557 and SLE4442 cards;
    /// data-card records on EM4150 and AT24C64 cards.</summary>
    public enum Card
    {
        /// <summary>EM4150 RF tag: key records and data-card records.</summary>
        Em4150 = 0,
        /// <summary>T5557 RF tag: key records.</summary>
        T5557 = 1,
        /// <summary>SLE4442 contact card: key records.</summary>
        Sle4442 = 2,
        /// <summary>AT24C64 contact card: data-card records.</summary>
        At24c64 = 3,
    }

    /// <summary>A guest key. Every property is range-checked when it is set
    /// (KeyFieldException naming the field) and the whole key again before any
    /// library call. ValidFrom starts at the current minute; ValidTo must be set.
    /// Seconds are dropped when the key is written.</summary>
    public sealed class Key : IEquatable<Key>
    {
        int cardType = 1, area = 1, floor = 1, room = 1, cardSerial = 1, floorCount = 0;
        string hotel = "333033";
        DateTime validFrom = Minute(DateTime.Now), validTo = DateTime.MinValue;
        TimeSpan timeFrom = TimeSpan.Zero, timeTo = new TimeSpan(23, 59, 0);

        /// <summary>Byte 0; 0 to 255.</summary>
        public int CardType { get { return cardType; } set { cardType = Byte("card_type", value); } }
        /// <summary>Bytes 1 to 3: six hexadecimal digits.</summary>
        public string Hotel
        {
            get { return hotel; }
            set
            {
                int ignored;
                if (value == null || value.Length != 6 ||
                    !int.TryParse(value, NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture,
                                  out ignored))
                    throw new KeyFieldException("hotel", "\"" + value + "\" is not six hexadecimal digits");
                hotel = value;
            }
        }
        /// <summary>Byte 4; 0 to 255.</summary>
        public int Area { get { return area; } set { area = Byte("area", value); } }
        /// <summary>Byte 5; 0 to 255.</summary>
        public int Floor { get { return floor; } set { floor = Byte("floor", value); } }
        /// <summary>Byte 6; 0 to 255.</summary>
        public int Room { get { return room; } set { room = Byte("room", value); } }
        /// <summary>Byte 7; 0 to 255.</summary>
        public int CardSerial { get { return cardSerial; } set { cardSerial = Byte("card_serial", value); } }
        /// <summary>Byte 8; 0 to 255.</summary>
        public int FloorCount { get { return floorCount; } set { floorCount = Byte("floor_count", value); } }
        /// <summary>Bytes 9 to 13; years 2000 to 2099.</summary>
        public DateTime ValidFrom { get { return validFrom; } set { validFrom = Date("valid_from", value); } }
        /// <summary>Bytes 14 to 18; years 2000 to 2099. Required.</summary>
        public DateTime ValidTo { get { return validTo; } set { validTo = Date("valid_to", value); } }
        /// <summary>Bytes 19 and 20: the daily window's start, 00:00 to 23:59.</summary>
        public TimeSpan TimeFrom { get { return timeFrom; } set { timeFrom = Time("time_from", value); } }
        /// <summary>Bytes 21 and 22: the daily window's end, 00:00 to 23:59.</summary>
        public TimeSpan TimeTo { get { return timeTo; } set { timeTo = Time("time_to", value); } }

        /// <summary>Throws KeyFieldException when ValidTo was never set.</summary>
        public void Validate()
        {
            if (validTo == DateTime.MinValue) throw new KeyFieldException("valid_to", "is required");
        }

        static int Byte(string field, int value)
        {
            if (value < 0 || value > 255)
                throw new KeyFieldException(field, value + " is outside 0 to 255");
            return value;
        }

        static DateTime Date(string field, DateTime value)
        {
            if (value.Year < 2000 || value.Year > 2099)
                throw new KeyFieldException(field, "year " + value.Year + " is outside 2000 to 2099");
            return Minute(value);
        }

        static TimeSpan Time(string field, TimeSpan value)
        {
            if (value < TimeSpan.Zero || value >= TimeSpan.FromDays(1))
                throw new KeyFieldException(field, value + " is not a time of day");
            return new TimeSpan(value.Hours, value.Minutes, 0);
        }

        static DateTime Minute(DateTime value)
        {
            return new DateTime(value.Year, value.Month, value.Day, value.Hour, value.Minute, 0);
        }

        /// <summary>Whether every field is equal (the hotel code ignoring case).</summary>
        public bool Equals(Key other)
        {
            return other != null && cardType == other.cardType &&
                   string.Equals(hotel, other.hotel, StringComparison.OrdinalIgnoreCase) &&
                   area == other.area && floor == other.floor && room == other.room &&
                   cardSerial == other.cardSerial && floorCount == other.floorCount &&
                   validFrom == other.validFrom && validTo == other.validTo &&
                   timeFrom == other.timeFrom && timeTo == other.timeTo;
        }

        /// <summary>Whether other is a Key with equal fields.</summary>
        public override bool Equals(object other) { return Equals(other as Key); }
        /// <summary>A hash of the room and the end of validity.</summary>
        public override int GetHashCode() { return room ^ validTo.GetHashCode(); }

        /// <summary>The fields, for messages and logs.</summary>
        public override string ToString()
        {
            return string.Format(CultureInfo.InvariantCulture,
                                 "Key(card_type={0}, hotel={1}, area={2}, floor={3}, room={4}, " +
                                 "card_serial={5}, floor_count={6}, valid {7:yyyy-MM-ddTHH:mm} " +
                                 "to {8:yyyy-MM-ddTHH:mm}, daily {9:hh\\:mm} to {10:hh\\:mm})",
                                 cardType, hotel, area, floor, room, cardSerial, floorCount,
                                 validFrom, validTo, timeFrom, timeTo);
        }
    }
}
