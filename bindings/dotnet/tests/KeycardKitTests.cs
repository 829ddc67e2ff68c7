// The .NET binding's test program: the golden table, the key's field checks
// and the card operations on the RF reader simulator (rfreader-sim on a
// pseudo-terminal), SLE4442 card images and the stand-in contact library.
//
//   mono KeycardKitTests.exe --bin BUILD/bin --golden golden_keys.txt [--fake FAKE_DIR]
//
// The native library is found through LD_LIBRARY_PATH. Exit status 0 when
// every check passed. Every process started here is stopped at the end.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Threading;
using KeycardKit;

static class KeycardKitTests
{
    static string bin, golden, fake, work;
    static string seed;
    static readonly List<Tuple<string, Key, byte[]>> rows = new List<Tuple<string, Key, byte[]>>();
    static readonly Key Guest = new Key { Floor = 5, Room = 12, ValidFrom = new DateTime(2026, 12, 12, 14, 0, 0),
                                          ValidTo = new DateTime(2030, 12, 14, 12, 0, 0) };

    static int Main(string[] args)
    {
        for (int i = 0; i + 1 < args.Length; i += 2)
        {
            if (args[i] == "--bin") bin = args[i + 1];
            else if (args[i] == "--golden") golden = args[i + 1];
            else if (args[i] == "--fake") fake = args[i + 1];
        }
        if (args.Length == 1 && args[0] == "--child-write") return ChildWrite();
        if (args.Length == 1 && args[0] == "--child-version") return ChildVersion();
        if (bin == null || golden == null)
        {
            Console.Error.WriteLine("usage: KeycardKitTests.exe --bin DIR --golden FILE [--fake DIR]");
            return 2;
        }
        LoadGolden();
        Environment.SetEnvironmentVariable("BRISAL_CRC8_SEED", seed);
        Environment.SetEnvironmentVariable("BRISAL_CRC16_SEED", "0xC0DE");
        work = Path.Combine(Path.GetTempPath(), "keycardkit-dotnet-" + Process.GetCurrentProcess().Id);
        Directory.CreateDirectory(work);

        var tests = new List<Tuple<string, Action>> {
            T("golden table packs, seals and unpacks", GoldenTable),
            T("a bad field is named when it is set", FieldChecks),
            T("RF: golden rows written, verified and read back", RfGoldenRows),
            T("RF: another site's card is refused with its code", RfRefused),
            T("RF: no card, and a cancelled wait", RfNoCardAndCancel),
            T("RF: a record of another seed is a bad checksum", RfBadChecksum),
            T("RF: closed readers and bad ports", RfClosedAndBadPorts),
            T("contact: SLE4442 issued, written and read", ContactSle4442),
            T("contact: a write the card did not keep is not verified", ContactNotVerified),
            T("a missing library is a clear error", MissingLibrary),
        };
        int failed = 0;
        foreach (var test in tests)
        {
            try
            {
                test.Item2();
                Console.WriteLine("ok    " + test.Item1);
            }
            catch (Exception e)
            {
                ++failed;
                Console.WriteLine("FAIL  " + test.Item1 + ": " + e);
            }
        }
        try { Directory.Delete(work, true); } catch (IOException) {}
        Console.WriteLine(failed == 0 ? "all " + tests.Count + " tests passed"
                                      : failed + " of " + tests.Count + " tests failed");
        return failed == 0 ? 0 : 1;
    }

    static Tuple<string, Action> T(string name, Action body) { return Tuple.Create(name, body); }

    static void Check(bool condition, string what)
    {
        if (!condition) throw new Exception("check failed: " + what);
    }

    static E Throws<E>(Action body) where E : Exception
    {
        try
        {
            body();
        }
        catch (E e)
        {
            return e;
        }
        throw new Exception("expected " + typeof(E).Name);
    }

    static string Hex(byte[] bytes) { return BitConverter.ToString(bytes).Replace("-", ""); }

    // ---- The golden table ---------------------------------------------------------

    static void LoadGolden()
    {
        foreach (string line in File.ReadAllLines(golden))
        {
            string[] p = line.Split((char[])null, StringSplitOptions.RemoveEmptyEntries);
            if (p.Length == 0 || p[0].StartsWith("#")) continue;
            if (p[0] == "crc8_seed") { seed = p[1]; continue; }
            Func<int, int> n = i => int.Parse(p[i], CultureInfo.InvariantCulture);
            Func<int, DateTime> when = i => DateTime.ParseExact(p[i], "yyyy-MM-dd'T'HH:mm", CultureInfo.InvariantCulture);
            Func<int, TimeSpan> time = i => TimeSpan.ParseExact(p[i], "hh\\:mm", CultureInfo.InvariantCulture);
            var key = new Key { CardType = n(1), Hotel = p[2], Area = n(3), Floor = n(4), Room = n(5),
                                CardSerial = n(6), FloorCount = n(7), ValidFrom = when(8), ValidTo = when(9),
                                TimeFrom = time(10), TimeTo = time(11) };
            var record = Enumerable.Range(0, 24).Select(i => Convert.ToByte(p[12].Substring(2 * i, 2), 16)).ToArray();
            rows.Add(Tuple.Create(p[0], key, record));
        }
        if (seed == null || rows.Count == 0) throw new Exception("no seed or no rows in " + golden);
    }

    static void GoldenTable()
    {
        foreach (var row in rows)
        {
            byte[] packed = Encoder.Pack(row.Item2);
            Check(Hex(packed.Take(23).ToArray()) == Hex(row.Item3.Take(23).ToArray()) && packed[23] == 0,
                  row.Item1 + " packs to " + Hex(packed));
            Check(Hex(Encoder.Seal(packed)) == Hex(row.Item3), row.Item1 + " seals");
            Check(Encoder.Unpack(row.Item3).Equals(row.Item2), row.Item1 + " unpacks");
        }
        var initial = new Key { ValidFrom = rows[0].Item2.ValidFrom, ValidTo = rows[0].Item2.ValidTo };
        Check(rows[0].Item1 == "form_initial" && initial.Equals(rows[0].Item2), "the initial values");
    }

    static void FieldChecks()
    {
        var cases = new List<Tuple<string, string, Action<Key>>> {
            Tuple.Create("card_type", "256 is outside 0 to 255", (Action<Key>)(k => k.CardType = 256)),
            Tuple.Create("hotel", "\"33303\" is not six hexadecimal digits", (Action<Key>)(k => k.Hotel = "33303")),
            Tuple.Create("hotel", "\"33303G\" is not six hexadecimal digits", (Action<Key>)(k => k.Hotel = "33303G")),
            Tuple.Create("room", "300 is outside 0 to 255", (Action<Key>)(k => k.Room = 300)),
            Tuple.Create("floor_count", "-1 is outside 0 to 255", (Action<Key>)(k => k.FloorCount = -1)),
            Tuple.Create("valid_from", "year 1999 is outside 2000 to 2099",
                         (Action<Key>)(k => k.ValidFrom = new DateTime(1999, 12, 31))),
            Tuple.Create("valid_to", "year 2100 is outside 2000 to 2099",
                         (Action<Key>)(k => k.ValidTo = new DateTime(2100, 1, 1))),
            Tuple.Create("time_to", "1.00:00:00 is not a time of day",
                         (Action<Key>)(k => k.TimeTo = TimeSpan.FromHours(24))),
        };
        foreach (var c in cases)
        {
            var key = new Key { ValidTo = new DateTime(2030, 1, 1) };
            var e = Throws<KeyFieldException>(() => c.Item3(key));
            Check(e.Field == c.Item1 && e.Reason == c.Item2, c.Item1 + ": got " + e.Message);
        }
        var noEnd = Throws<KeyFieldException>(() => Encoder.Pack(new Key { Room = 12 }));
        Check(noEnd.Field == "valid_to" && noEnd.Message == "valid_to: is required", noEnd.Message);
        var record = (byte[])rows[0].Item3.Clone();
        record[10] = 0x13; // valid_from month 13
        Check(Throws<KeyFieldException>(() => Encoder.Unpack(record)).Field == "valid_from", "a record with no date");
        Check(Encoder.StatusText(2) == "reader status 0x02: password refused", "status text 2");
        Check(Encoder.StatusText(-107, true) == "card refused the security code", "status text -107");
    }

    // ---- The RF reader simulator -------------------------------------------------------

    sealed class RfSim : IDisposable
    {
        readonly Process process;
        readonly string control;

        public RfSim()
        {
            control = Path.Combine(work, "rfsim.sock");
            process = Start(Path.Combine(bin, "rfreader-sim"), "--control " + control);
            var line = process.StandardOutput.ReadLineAsync();
            if (!line.Wait(TimeSpan.FromSeconds(10)) || line.Result == null || !line.Result.StartsWith("/"))
                throw new Exception("rfreader-sim did not start");
            Environment.SetEnvironmentVariable("ZARVEL_COM1", line.Result.Trim());
        }

        public void Present(string kind = "em4150", string serial = "1A2B3C4D", string password = null)
        {
            string tag = Path.Combine(work, kind + "-" + serial + ".json");
            Run("rfreader-sim", "--new-tag " + kind + " --serial " + serial + " --tag " + tag + " --force" +
                (password != null ? " --password " + password : ""));
            Run("rfreader-sim", "--control " + control + " --send \"load " + tag + "\"");
        }

        public void Dispose()
        {
            if (!process.HasExited)
            {
                process.Kill();
                process.WaitForExit(10000);
            }
            process.Dispose();
        }
    }

    static Process Start(string program, string arguments)
    {
        var info = new ProcessStartInfo(program, arguments) { UseShellExecute = false,
                                                              RedirectStandardOutput = true,
                                                              RedirectStandardError = true };
        return Process.Start(info);
    }

    static string Run(string tool, string arguments, Dictionary<string, string> env = null)
    {
        string program = tool == "mono" ? "mono" : Path.Combine(bin, tool);
        var info = new ProcessStartInfo(program, arguments) { UseShellExecute = false,
                                                              RedirectStandardOutput = true,
                                                              RedirectStandardError = true };
        if (env != null)
            foreach (var pair in env) info.EnvironmentVariables[pair.Key] = pair.Value;
        using (var p = Process.Start(info))
        {
            var output = p.StandardOutput.ReadToEndAsync();
            var errors = p.StandardError.ReadToEndAsync();
            if (!p.WaitForExit(60000))
            {
                p.Kill();
                throw new Exception(tool + " " + arguments + ": no end after 60 s");
            }
            if (p.ExitCode != 0)
                throw new Exception(tool + " " + arguments + " failed: " + output.Result + errors.Result);
            return output.Result;
        }
    }

    static void RfGoldenRows()
    {
        using (var sim = new RfSim())
        {
            sim.Present();
            using (var reader = new RfReader("COM1"))
            {
                Check(Encoder.IssueCard(reader, Card.Em4150) == "1A2B3C4D", "issued");
                Check(Throws<CardFailedException>(() => Encoder.ReadRecords(reader, Card.Em4150, 0, 2)).Code == 50,
                      "a key card is no data card");
                Throws<ArgumentOutOfRangeException>(() => Encoder.ReadRecords(reader, Card.Em4150, 0, 1016));
                foreach (var row in rows)
                {
                    WriteResult done = Encoder.WriteKey(reader, Card.Em4150, row.Item2);
                    Check(done.Verified && Hex(done.Record) == Hex(row.Item3) && done.CardUid == "1A2B3C4D",
                          row.Item1 + " written: " + Hex(done.Record));
                    Check(Encoder.ReadKey(reader, Card.Em4150).Equals(row.Item2), row.Item1 + " read back");
                }
            }
        }
    }

    static void RfRefused()
    {
        using (var sim = new RfSim())
        {
            sim.Present(password: "01020304");
            using (var reader = new RfReader("COM1"))
            {
                var e = Throws<CardFailedException>(() => Encoder.WriteKey(reader, Card.Em4150, Guest));
                Check(e.Code == 2 && e.Meaning == "reader status 0x02: password refused", e.Message);
            }
        }
    }

    static void RfNoCardAndCancel()
    {
        using (var sim = new RfSim())
        using (var reader = new RfReader("COM1"))
        {
            Check(Throws<NoCardException>(() => Encoder.ReadKey(reader, Card.Em4150)).Code == 1, "no card");
            var watch = Stopwatch.StartNew();
            Throws<NoCardException>(() => Encoder.ReadKey(reader, Card.Em4150, TimeSpan.FromMilliseconds(300)));
            Check(watch.ElapsedMilliseconds >= 300 && watch.ElapsedMilliseconds < 3000, "the wait's length");
            using (var clerk = new CancellationTokenSource())
            {
                clerk.CancelAfter(200);
                watch.Restart();
                Throws<CancelledException>(() => Encoder.ReadKey(reader, Card.Em4150, TimeSpan.FromSeconds(30), clerk.Token));
                Check(watch.ElapsedMilliseconds < 5000, "cancelled within 5 s");
            }
            Throws<BadInputException>(() => Encoder.ReadKey(reader, Card.Sle4442));
        }
    }

    static void RfBadChecksum()
    {
        using (var sim = new RfSim())
        {
            sim.Present();
            using (var reader = new RfReader("COM1"))
            {
                Encoder.IssueCard(reader, Card.Em4150);
                byte[] written = Encoder.WriteKey(reader, Card.Em4150, Guest).Record;
                Environment.SetEnvironmentVariable("BRISAL_CRC8_SEED", "0x11");
                try
                {
                    var e = Throws<BadChecksumException>(() => Encoder.ReadKey(reader, Card.Em4150));
                    Check(e.Code == 255 && Hex(e.Record) == Hex(written), "the bytes read come with it");
                }
                finally
                {
                    Environment.SetEnvironmentVariable("BRISAL_CRC8_SEED", seed);
                }
            }
        }
    }

    static void RfClosedAndBadPorts()
    {
        using (var sim = new RfSim())
        {
            var reader = new RfReader("COM1");
            reader.Dispose();
            Throws<ObjectDisposedException>(() => Encoder.ReadKey(reader, Card.Em4150));
        }
        Environment.SetEnvironmentVariable("ZARVEL_COM9", "/nonexistent/port");
        var e = Throws<ReaderException>(() => new RfReader("COM9"));
        Check(e.Meaning.Contains("COM9"), e.Meaning);
        Throws<ArgumentException>(() => new RfReader("COM0"));
    }

    // ---- The contact reader -----------------------------------------------------------------

    static void ContactSle4442()
    {
        string image = Path.Combine(work, "sle4442.json");
        Run("mwic-card", "new-sle4442 --force --serial 11223344 " + image);
        Environment.SetEnvironmentVariable("MWIC_CARD", image);
        var row = rows[rows.Count - 1];
        using (var reader = new ContactReader())
        {
            Check(Encoder.IssueCard(reader, Card.Sle4442) == "11223344", "issued");
            var done = Encoder.WriteKey(reader, Card.Sle4442, row.Item2);
            Check(done.Verified && Hex(done.Record) == Hex(row.Item3), "written: " + Hex(done.Record));
            Check(Encoder.ReadKey(reader, Card.Sle4442).Equals(row.Item2), "read back");
        }
        // A card issued for another site: this installation's code is refused.
        Run("mwic-card", "set-psc " + image + " 123456");
        using (var reader = new ContactReader())
        {
            var e = Throws<CardException>(() => Encoder.WriteKey(reader, Card.Sle4442, Guest));
            Check(e.Code == -107 && e.Meaning == "card refused the security code", e.Message);
        }
    }

    static string Self() { return typeof(KeycardKitTests).Assembly.Location; }

    static void ContactNotVerified()
    {
        if (fake == null)
        {
            Console.WriteLine("      (skipped: --fake names no stand-in contact library)");
            return;
        }
        string card = Path.Combine(work, "fake-card");
        File.WriteAllText(card, "A2131091" + string.Concat(Enumerable.Repeat("FF", 24)) + "01020304" +
                                    string.Concat(Enumerable.Repeat("FF", 224)));
        string output = Run("mono", "\"" + Self() + "\" --child-write", new Dictionary<string, string> {
            { "LD_LIBRARY_PATH", fake + ":" + Environment.GetEnvironmentVariable("LD_LIBRARY_PATH") },
            { "MWIC_FAKE_CARD", card }, { "MWIC_FAKE_RESULT_swr_4442", "0" } });
        Check(output.StartsWith("not verified 255 written but not verified") && output.Contains("01020304"),
              "the child said: " + output);
    }

    static int ChildWrite()
    {
        using (var reader = new ContactReader())
        {
            try
            {
                Encoder.WriteKey(reader, Card.Sle4442, Guest);
                Console.WriteLine("written");
            }
            catch (NotVerifiedException e)
            {
                Console.WriteLine("not verified " + e.Code + " " + e.Meaning + " " + Hex(e.Record) + " " + e.CardUid);
            }
        }
        return 0;
    }

    static void MissingLibrary()
    {
        string output = Run("mono", "\"" + Self() + "\" --child-version", new Dictionary<string, string> {
            { "LD_LIBRARY_PATH", Path.Combine(work, "nothing-here") } });
        Check(output.StartsWith("missing: cannot load the kit's C API (libkeycardkit.so.1, on LD_LIBRARY_PATH="),
              "the child said: " + output);
    }

    static int ChildVersion()
    {
        try
        {
            Console.WriteLine("version " + Encoder.Version());
        }
        catch (LibraryNotFoundException e)
        {
            Console.WriteLine("missing: " + e.Message);
        }
        return 0;
    }
}
