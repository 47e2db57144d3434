// Hex dumps of traffic into the log file.
#include "state/state.h"
#include "diag/diag.h"
#include "support/agent_fixture.h"

#include <string>
#include <vector>

namespace {

// Checks the exact text that hex_dump appends to the log: a rule, one row for up to 16 bytes, a
// second rule and an empty line. The fixture opens a log at verbose 2, and dump() returns just
// what one call added while keeping the console output in console_. Some tests compare whole
// blocks built with row(), others pick single columns out of split lines. The last two cover when
// a dump must write nothing and when its block must be on disk.
const std::string rule = std::string(73, '-') + "\n";

class HexDump : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        open_test_log();
        agent.verbose.store(2);
    }

    // Dumps the bytes with the console captured; returns what the log got.
    std::string dump(const std::string& bytes, int count)
    {
        // The log keeps growing through a test, so its size before the call marks where this
        // dump's text begins; tests can then dump repeatedly and compare each block alone.
        std::size_t before = log_text().size();
        {
            StdoutCapture capture;
            hex_dump(bytes.data(), count);
            console_ = capture.text();
        }
        return log_text().substr(before);
    }
    std::string dump(const std::string& bytes) { return dump(bytes, static_cast<int>(bytes.size())); }

    std::string console_;
};

// 'A', 'B', ... as data, so the character column is easy to read.
std::string alphabet(int n)
{
    std::string s;
    // The letters wrap after Z, so byte 32, where the third row of a 40-byte dump starts, is 'A' +
    // 32 % 26 = 'G', or 47.
    for (int i = 0; i < n; i++)
        s.push_back(static_cast<char>('A' + i % 26));
    return s;
}

}  // namespace

TEST_F(HexDump, AcceptHeaderLine)
{
    EXPECT_EQ(dump("Accept: */*\r\n"),
              rule +
                  "000000  41 63 63 65 70 74 3A 20-2A 2F 2A 0D 0A           Accept: */*..     |\n" +
                  rule + "\n");
    EXPECT_EQ(console_, "") << "a dump never reaches the console";
}

TEST_F(HexDump, ConnectionHeaderLineTakesTwoRows)
{
    EXPECT_EQ(dump("Connection: keep-alive\r\n"),
              rule +
                  "000000  43 6F 6E 6E 65 63 74 69-6F 6E 3A 20 6B 65 65 70  Connection: keep  |\n"
                  "000010  2D 61 6C 69 76 65 0D 0A                          -alive..          |\n" +
                  rule + "\n");
}

// One row by its columns: offset, the 48 columns of cells, a blank, the 16
// characters, the bar.
std::string row(const char* offset, std::string cells, std::string chars)
{
    // Each cell is two digits and a separator, so 16 cells fill the 48 columns exactly and a
    // shorter row is padded. That keeps the character column in place: "41 " gains 45 blanks.
    cells.resize(48, ' ');
    chars.resize(16, ' ');
    return std::string(offset) + "  " + cells + " " + chars + "  |\n";
}

TEST_F(HexDump, PartialRowsAndTheHyphen)
{
    const std::string full_first = row("000000", "41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50 ", "ABCDEFGHIJKLMNOP");
    struct dump_case {
        const char* name;
        int count;
        std::string rows;
    } cases[] = {
        {"count 0: the rules only", 0, ""},
        {"count below 0: the rules only", -5, ""},
        {"count 1", 1, row("000000", "41 ", "A")},
        {"count 7", 7, row("000000", "41 42 43 44 45 46 47 ", "ABCDEFG")},
        {"count 8: no hyphen after the last byte", 8, row("000000", "41 42 43 44 45 46 47 48 ", "ABCDEFGH")},
        {"count 9: hyphen after the eighth", 9, row("000000", "41 42 43 44 45 46 47 48-49 ", "ABCDEFGHI")},
        {"count 16: one full row", 16, full_first},
        {"count 17: second row with one byte", 17, full_first + row("000010", "51 ", "Q")},
        {"count 24: second row ends on the eighth", 24,
         full_first + row("000010", "51 52 53 54 55 56 57 58 ", "QRSTUVWX")},
        {"count 40: offsets of three rows", 40,
         full_first + row("000010", "51 52 53 54 55 56 57 58-59 5A 41 42 43 44 45 46 ", "QRSTUVWXYZABCDEF") +
             row("000020", "47 48 49 4A 4B 4C 4D 4E ", "GHIJKLMN")},
    };
    // Longer than the largest count in the table, so no case reads past the data.
    const std::string data = alphabet(64);
    for (const dump_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dump(data, c.count), rule + c.rows + rule + "\n");
    }
}

TEST_F(HexDump, EveryRowIs76CharactersAndOffsetsCount)
{
    std::string data;
    // 37 is odd, so the first 256 steps give each byte value once. Line feeds are among them, and
    // one copied raw into a row would break the line count below.
    for (int i = 0; i < 300; i++)
        data.push_back(static_cast<char>(i * 37 + 11));  // every kind of byte
    for (int count : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 255, 256, 300}) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        std::vector<std::string> lines = split_lines(dump(data, count));
        // Rounds up to whole rows: 16 bytes give 1 row, 17 give 2.
        int rows = (count + 15) / 16;
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(rows + 3)) << "rule, rows, rule, empty line";
        EXPECT_EQ(lines.front(), std::string(73, '-'));
        EXPECT_EQ(lines[static_cast<std::size_t>(rows + 1)], std::string(73, '-'));
        EXPECT_EQ(lines.back(), "");
        for (int r = 0; r < rows; r++) {
            const std::string& row = lines[static_cast<std::size_t>(r + 1)];
            ASSERT_EQ(row.size(), 76u) << "row " << r << ": \"" << row << "\"";
            char offset[16];
            std::snprintf(offset, sizeof offset, "%06X  ", r * 16);
            EXPECT_EQ(row.substr(0, 8), offset);
            EXPECT_EQ(row.substr(73), "  |");
            // The hyphen follows the eighth value exactly when a ninth follows.
            bool ninth = r * 16 + 8 < count;
            // Column 31 is the separator after the eighth cell: 8 + 3 * 7 + 2. With count 40, row
            // 1 has a ninth byte (24 < 40) and a hyphen, while row 2 ends on its eighth (40 < 40
            // fails) and has a blank.
            EXPECT_EQ(row[31], ninth ? '-' : ' ') << "row " << r;
            // Only the hyphen column may differ from a blank between cells.
            for (int cell = 0; cell < 16; cell++) {
                if (cell != 7) {
                    EXPECT_EQ(row[static_cast<std::size_t>(10 + 3 * cell)], ' ') << "row " << r << " cell " << cell;
                }
            }
        }
    }
}

TEST_F(HexDump, CharacterColumnShowsOnlyPrintableBytes)
{
    // The length is given because the first byte is NUL, which would otherwise end the string at
    // once.
    const std::string bytes("\x00\x1F\x20\x7F\x80\xFF", 6);
    EXPECT_EQ(dump(bytes), rule + row("000000", "00 1F 20 7F 80 FF ", ".. \x7F..") + rule + "\n");
}

TEST_F(HexDump, EveryByteValueIsTwoUpperCaseDigits)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(static_cast<char>(i));
    std::vector<std::string> lines = split_lines(dump(all));
    ASSERT_EQ(lines.size(), 16u + 3u);
    for (int r = 0; r < 16; r++) {
        const std::string& row = lines[static_cast<std::size_t>(r + 1)];
        for (int cell = 0; cell < 16; cell++) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", r * 16 + cell);
            EXPECT_EQ(row.substr(static_cast<std::size_t>(8 + 3 * cell), 2), hex);
        }
        for (int cell = 0; cell < 16; cell++) {
            int b = r * 16 + cell;
            // 0x7F falls outside both ranges and is expected as itself, not as a dot.
            char shown = b < 0x20 || b >= 0x80 ? '.' : static_cast<char>(b);
            // Characters start at column 57, after 8 columns of offset, 48 of cells and a blank.
            EXPECT_EQ(row[static_cast<std::size_t>(57 + cell)], shown) << "byte " << b;
        }
    }
}

TEST_F(HexDump, NothingBelowVerbose2OrWithoutLog)
{
    for (int verbose : {1, 0, -1}) {
        SCOPED_TRACE(testing::Message() << "verbose " << verbose);
        agent.verbose.store(verbose);
        EXPECT_EQ(dump("Accept: */*\r\n"), "");
        EXPECT_EQ(console_, "");
    }
    // Back to the level that dumps, so that only the closed log can explain the silence that
    // follows.
    agent.verbose.store(2);
    close_log();
    {
        StdoutCapture capture;
        hex_dump("Accept: */*\r\n", 13);
        console_ = capture.text();
    }
    EXPECT_EQ(console_, "") << "with the log closed a dump goes nowhere";
    EXPECT_EQ(read_file(dir_ + "/ZEMORAL.LOG"), "");
}

TEST_F(HexDump, BlockReachesTheFileAtOnce)
{
    // Called directly because dump() would also go through log_text() before the file is read.
    hex_dump("ab", 2);
    // Straight from disk, without flushing the stream.
    EXPECT_EQ(read_file(dir_ + "/ZEMORAL.LOG"), rule + row("000000", "61 62 ", "ab") + rule + "\n");
}
