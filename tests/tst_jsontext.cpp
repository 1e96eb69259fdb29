// The info document's text: reading with its limits, and the one written form.
#include "jsonreader.h"
#include "jsonwriter.h"
#include "testsupport.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <random>

using Json = nlohmann::ordered_json;

// Runs JSON text through JsonReader::parse and checks what JsonWriter makes of the result, or the
// message of the exception. Qt Test calls a slot once for each row that its _data partner adds, so
// a column's name and type must agree with the QFETCH that reads it. The tests share no state and
// can run in any order.
class TestJsonText : public QObject
{
    Q_OBJECT

private slots:
    void serialise_data();
    void serialise();
    void memberOrder();
    void doubleText_data();
    void doubleText();
    void doubleTextMatchesPython();
    void reportNames();
    void refused_data();
    void refused();
    void accepted_data();
    void accepted();
    void depthLimit();
};

// Hands over the byte count, so the reader works from the size and not from a terminating zero.
// Exceptions pass through to the caller.
static Json parse(const QByteArray &text)
{
    return JsonReader::parse(text.constData(), static_cast<std::size_t>(text.size()));
}

void TestJsonText::serialise_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    // Numbers are written from their value, not their spelling: 1E2 was read as a double and gains
    // ".0", while 12 was read as an integer and stays bare.
    QTest::newRow("one line to five, numbers normalised")
        << QByteArray(R"({"a": 1.50, "b": 1E2, "c": 12})")
        << QByteArray("{\n    \"a\": 1.5,\n    \"b\": 100.0,\n    \"c\": 12\n}");
    // The bytes c3 a9 are UTF-8 for U+00E9 and come out as six ASCII characters with lower-case
    // hex digits.
    QTest::newRow("non-ASCII escaped, solidus kept") << QByteArray(
        "{\"s\": \"caf\xc3\xa9/x\"}") << QByteArray("{\n    \"s\": \"caf\\u00e9/x\"\n}");
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give d83d and its lower ten,
    // 0x200, give de00.
    QTest::newRow("surrogate pair")
        << QByteArray("[\"\xf0\x9f\x98\x80\"]") << QByteArray("[\n    \"\\ud83d\\ude00\"\n]");
    QTest::newRow("two-character escapes")
        << QByteArray(R"(["q\"b\\n\nr\rt\tb\bf\f"])")
        << QByteArray("[\n    \"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\"\n]");
    // The first character arrives as an escape, because a raw control character is refused; DEL
    // arrives as a raw byte, which JSON allows. Both leave as escapes.
    QTest::newRow("other controls and DEL")
        << QByteArray("[\"\\u0001\x7f\"]") << QByteArray("[\n    \"\\u0001\\u007f\"\n]");
    QTest::newRow("escaped input written anew")
        << QByteArray(R"(["\u00E9\/"])") << QByteArray("[\n    \"\\u00e9/\"\n]");
    // An empty container takes no inner line break, even when it is itself an element on an
    // indented line.
    QTest::newRow("empty containers")
        << QByteArray(R"({"o": {}, "a": [], "n": [[]]})")
        << QByteArray("{\n    \"o\": {},\n    \"a\": [],\n    \"n\": [\n        []\n    ]\n}");
    QTest::newRow("nesting and literals")
        << QByteArray(R"({"a": [1, {"b": true, "c": null}], "d": false})")
        << QByteArray("{\n    \"a\": [\n        1,\n        {\n            \"b\": true,\n"
                      "            \"c\": null\n        }\n    ],\n    \"d\": false\n}");
    QTest::newRow("top-level scalar") << QByteArray("12.0") << QByteArray("12.0");
    QTest::newRow("empty object") << QByteArray("{ }") << QByteArray("{}");
    // 2^53+1 is the first whole number a double cannot hold, so a detour through double would
    // change its last digit.
    QTest::newRow("2^53+1 stays an integer")
        << QByteArray("[9007199254740993]") << QByteArray("[\n    9007199254740993\n]");
    QTest::newRow("64-bit extremes")
        << QByteArray("[-9223372036854775808, 18446744073709551615]")
        << QByteArray("[\n    -9223372036854775808,\n    18446744073709551615\n]");
    // Only the double keeps its sign; -0 without a fraction is read as an integer, which has no
    // negative zero.
    QTest::newRow("negative zero")
        << QByteArray("[-0.0, -0]") << QByteArray("[\n    -0.0,\n    0\n]");
    QTest::newRow("doubles") << QByteArray("[0.036, 1e-4, 1e-5, 1e16, 123456789012345678]")
                             << QByteArray("[\n    0.036,\n    0.0001,\n    1e-05,\n    1e+16,\n"
                                           "    123456789012345678\n]");
    QTest::newRow("BOM skipped, not written")
        << QByteArray("\xef\xbb\xbf{\"a\": 1}") << QByteArray("{\n    \"a\": 1\n}");
}

void TestJsonText::serialise()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(JsonWriter::serialise(parse(input))), expected);
}

void TestJsonText::memberOrder()
{
    // Assigning to a member that exists must keep its place, even when its type changes, as
    // PrintAxis does from 1 to 7.25. A new member goes to the end: GroupAxis after PrintAxis, and
    // LayerStartPosZInUM after "a" in the second layer. An unordered Json type would break this.
    Json doc = parse(
        R"({"PositionInMM": {"Unit": "mm", "PrintAxis": 1}, "Layers": [{"a": 1, "LayerStartPosZInUM": 5, "b": 2}, {"a": 1}]})");
    doc["PositionInMM"]["GroupAxis"] = 12.5;
    doc["PositionInMM"]["PrintAxis"] = 7.25;
    doc["Layers"][0]["LayerStartPosZInUM"] = 100;
    doc["Layers"][1]["LayerStartPosZInUM"] = 110;
    QCOMPARE(QByteArray::fromStdString(JsonWriter::serialise(doc)),
        QByteArray(
            "{\n    \"PositionInMM\": {\n        \"Unit\": \"mm\",\n        \"PrintAxis\": 7.25,\n"
            "        \"GroupAxis\": 12.5\n    },\n    \"Layers\": [\n        {\n"
            "            \"a\": 1,\n            \"LayerStartPosZInUM\": 100,\n"
            "            \"b\": 2\n        },\n        {\n            \"a\": 1,\n"
            "            \"LayerStartPosZInUM\": 110\n        }\n    ]\n}"));
}

void TestJsonText::doubleText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("integral") << 12.0 << "12.0";
    QTest::newRow("zero") << 0.0 << "0.0";
    // -0.0 == 0.0 holds, so the text is what tells the two zeros apart.
    QTest::newRow("negative zero") << -0.0 << "-0.0";
    QTest::newRow("pitch") << 0.036 << "0.036";
    // This row and the next three mark where the form changes: 1e-4 and 1e15 are written out in
    // full, 1e-5 and 1e16 with an exponent of at least two digits.
    QTest::newRow("exponent -4") << 0.0001 << "0.0001";
    QTest::newRow("exponent -5") << 0.00001 << "1e-05";
    QTest::newRow("exponent 15") << 1e15 << "1000000000000000.0";
    QTest::newRow("exponent 16") << 1e16 << "1e+16";
    QTest::newRow("long mantissa") << 1.2345678901234568e+17 << "1.2345678901234568e+17";
    // The sum is not the double nearest to 0.3, so it takes 17 digits to name it exactly; "0.3"
    // would read back as another value.
    QTest::newRow("shortest") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("sum of the worked example") << 7.25 + 100.0 * 0.03525 << "10.774999999999999";
    QTest::newRow("fraction with integer digits") << 123.456 << "123.456";
    QTest::newRow("negative") << -16.1 << "-16.1";
    QTest::newRow("smallest subnormal") << 5e-324 << "5e-324";
    QTest::newRow("largest") << 1.7976931348623157e308 << "1.7976931348623157e+308";
    QTest::newRow("exponent -100") << 1.5e-100 << "1.5e-100";
    // The three non-finite values in the default spelling; reportNames() checks the other one.
    QTest::newRow("NaN") << std::nan("") << "NaN";
    QTest::newRow("Infinity") << HUGE_VAL << "Infinity";
    QTest::newRow("-Infinity") << -HUGE_VAL << "-Infinity";
}

void TestJsonText::doubleText()
{
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(JsonWriter::doubleText(value)), expected);
}

// Python's repr of a float follows the same rule: an independent answer for
// thousands of random doubles of every magnitude.
void TestJsonText::doubleTextMatchesPython()
{
    // The fixed seed brings a failing value up again on the next run.
    std::mt19937_64 random(42);
    QStringList hex;
    QStringList ours;
    for (int i = 0; i < 3000; ++i) {
        double value;
        // Random bit patterns spread evenly over the exponents. One in 2048 has the exponent of
        // infinity or NaN and is drawn again.
        do {
            const std::uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof value);
        } while (!std::isfinite(value));
        // Every third value is replaced by a 53-bit whole number divided by a power of two from
        // 2^0 to 2^79, because raw bit patterns are mostly huge or tiny.
        if (i % 3 == 0) // plenty of everyday magnitudes too
            value
                = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80));
        // The value travels as its bits in hex, so no decimal conversion can round it on the way.
        // The padding to 16 digits matters: Python unpacks exactly eight bytes, most significant
        // first.
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        hex << QString::number(static_cast<qulonglong>(bits), 16)
                   .rightJustified(16, QLatin1Char('0'));
        ours << QString::fromStdString(JsonWriter::doubleText(value));
    }
    bool ok = false;
    QTemporaryFile input;
    QVERIFY(input.open());
    input.write(hex.join(QLatin1Char('\n')).toUtf8());
    // Python opens the file by its name, so buffered bytes must reach it first.
    input.flush();
    const QByteArray reprs = TestSupport::python(
        QStringLiteral("import struct, sys\nfor h in open(sys.argv[1]).read().split():\n    "
                       "print(repr(struct.unpack('>d', bytes.fromhex(h))[0]))\n"),
        { input.fileName() }, &ok);
    QVERIFY(ok);
    const QStringList expected
        = QString::fromLatin1(reprs).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The lists are matched by position. Comparing their sizes first ends the test before the loop
    // could index past the end of a shorter answer.
    QCOMPARE(expected.size(), ours.size());
    for (int i = 0; i < ours.size(); ++i)
        QCOMPARE(ours[i], expected[i]);
}

void TestJsonText::reportNames()
{
    using JsonWriter::NonFinite;
    // Report changes the names of non-finite values only. numberText() works from the number's
    // stored type: 1234 has no point, 1234.0 keeps its ".0".
    QCOMPARE(JsonWriter::doubleText(std::nan(""), NonFinite::Report), std::string("nan"));
    QCOMPARE(JsonWriter::doubleText(HUGE_VAL, NonFinite::Report), std::string("inf"));
    QCOMPARE(JsonWriter::doubleText(-HUGE_VAL, NonFinite::Report), std::string("-inf"));
    QCOMPARE(JsonWriter::numberText(Json(1234)), std::string("1234"));
    QCOMPARE(JsonWriter::numberText(Json(-5)), std::string("-5"));
    QCOMPARE(JsonWriter::numberText(Json(1234.0)), std::string("1234.0"));
}

void TestJsonText::refused_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("message");
    const QString notAValue = QStringLiteral(
        "expected a value (a number, a string in double quotes, an object, an array, true, false "
        "or null) but found something that is not a value");
    // Columns count from 1: the N follows an opening brace, three characters of name, a colon and
    // a space, so it is the seventh.
    QTest::newRow("NaN literal") << QByteArray(R"({"a": NaN})")
                                 << QStringLiteral("line 1, column 7: ") + notAValue;
    QTest::newRow("Infinity literal")
        << QByteArray(R"({"a": Infinity})") << QStringLiteral("line 1, column 7: ") + notAValue;
    // The spelling is valid JSON, but the largest double is about 1.8e308.
    QTest::newRow("overflow to infinity")
        << QByteArray(R"({"a": 1e999})") << "a number too large for a double";
    // 2^64, one more than the largest unsigned 64-bit integer; the next row is one less than the
    // smallest signed one.
    QTest::newRow("integer beyond 64 bits")
        << QByteArray(R"({"a": 18446744073709551616})") << "does not fit in 64 bits";
    QTest::newRow("negative integer beyond 64 bits")
        << QByteArray(R"({"a": -9223372036854775809})") << "does not fit in 64 bits";
    // The position is that of the bad byte, not of the string, which opens at column 7.
    QTest::newRow("invalid UTF-8") << QByteArray("{\"a\": \"\xff\"}")
                                   << "line 1, column 8: expected a value (a number, a string in "
                                      "double quotes, an object, an array, true, false or null) "
                                      "but found text that is not valid UTF-8";
    QTest::newRow("trailing text")
        << QByteArray(R"({"a": 1} x)") << "line 1, column 10: the document goes on after its end";
    // The innermost open container is the array, so the message asks for ] and not for }.
    QTest::newRow("truncated") << QByteArray(R"({"a": [1, 2)")
                               << "expected a comma or the closing ] but found the text ends too "
                                  "early";
    QTest::newRow("empty") << QByteArray() << "but found the text ends too early";
    QTest::newRow("line break in a string")
        << QByteArray("{\"a\": \"x\ny\"}")
        << "line 1, column 9: expected a value (a number, a string in double quotes, an object, "
           "an array, true, false or null) but found a line break or control character inside a "
           "string (it must be escaped)";
    QTest::newRow("missing colon")
        << QByteArray(R"({"a" 1})") << "expected a colon after the member name";
    QTest::newRow("missing comma")
        << QByteArray(R"({"a": 1 "b": 2})") << "expected a comma or the closing }";
    // Another member stands between the two, so comparing neighbours would not be enough to find
    // the repeat.
    QTest::newRow("duplicate member")
        << QByteArray(R"({"a": 1, "b": 2, "a": 3})")
        << "the member \"a\" appears twice in the document; which one is meant cannot be known";
}

void TestJsonText::refused()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, message);
    // QFAIL ends the test when parse() returns normally. Only a std::runtime_error counts as a
    // refusal, and the column need hold just a part of its message.
    try {
        parse(input);
        QFAIL("parsed");
    } catch (const std::runtime_error &error) {
        QVERIFY2(QString::fromUtf8(error.what()).contains(message), error.what());
    }
}

// The values just inside the limits that refused_data() oversteps. The last has the digits of the
// refused 2^64, but its fraction makes it a double.
void TestJsonText::accepted_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("largest unsigned") << QByteArray("[18446744073709551615]");
    QTest::newRow("smallest signed") << QByteArray("[-9223372036854775808]");
    QTest::newRow("large double with exponent") << QByteArray("[1e308]");
    QTest::newRow("large double with fraction") << QByteArray("[18446744073709551616.0]");
}

void TestJsonText::accepted()
{
    QFETCH(QByteArray, input);
    // Passing means only that nothing is thrown; the value is dropped.
    parse(input);
}

void TestJsonText::depthLimit()
{
    // nested(3) is [[[]]], so the argument is the exact number of open arrays at the deepest
    // point.
    const auto nested = [](int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); };
    // The limit itself must still be read and also written, so the writer has to cope with any
    // depth the reader lets in.
    const Json deep = parse(nested(JsonReader::maxDepth));
    const std::string text = JsonWriter::serialise(deep);
    QCOMPARE(text.substr(0, 7), std::string("[\n    ["));
    QCOMPARE(text.back(), ']');
    try {
        // One level more is refused, and the message ties maxDepth to 1000: changing the constant
        // means changing this text.
        parse(nested(JsonReader::maxDepth + 1));
        QFAIL("parsed");
    } catch (const std::runtime_error &error) {
        QVERIFY(QString::fromUtf8(error.what()).contains(QLatin1String("deeper than 1000")));
    }
    // Far beyond the limit it still fails cleanly rather than overflowing the stack.
    QVERIFY_EXCEPTION_THROWN(parse(nested(1000000)), std::runtime_error);
}

QTEST_GUILESS_MAIN(TestJsonText)
#include "tst_jsontext.moc"
