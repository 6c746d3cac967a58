// The REGF codec against real and hostile files: a real Windows user hive, round trips of
// every value type, class, time and descriptor, hivex as an independent reader of what we
// write and writer of what we read, and corrupt input that must fail with ERROR_BADDB.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>

#include "registry/hive/editor.h"
#include "registry/hive/hivelog.h"
#include "core/text.h"
#include "registry/hive/regf.h"
#include "test_util.h"

namespace kav::registry {
namespace {

using namespace kav::registry::testing;
using hive::ParseHive;
using hive::SerializeHive;

std::shared_ptr<KeyNode> MakeKey(const std::u16string& name, LONGLONG time) {
    auto k = std::make_shared<KeyNode>();
    k->name = name;
    k->lastWrite = time;
    return k;
}

KeyNode& AddKey(KeyNode& parent, const std::u16string& name, LONGLONG time) {
    auto k = MakeKey(name, time);
    auto& ref = *k;
    parent.Subkeys()[FoldName(name)] = std::move(k);
    return ref;
}

std::vector<BYTE> Utf16Bytes(const std::u16string& s, bool terminator) {
    std::vector<BYTE> out;
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminator) out.insert(out.end(), {0, 0});
    return out;
}

std::vector<BYTE> Pattern(size_t n) {
    std::vector<BYTE> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    return out;
}

void ExpectSameTree(const KeyNode& a, const KeyNode& b, const std::string& path = "") {
    SCOPED_TRACE(path);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.className, b.className);
    EXPECT_EQ(a.lastWrite, b.lastWrite);
    ASSERT_EQ(a.Values().size(), b.Values().size());
    for (size_t i = 0; i < a.Values().size(); ++i) {
        EXPECT_EQ(a.Values()[i].name, b.Values()[i].name);
        EXPECT_EQ(a.Values()[i].type, b.Values()[i].type);
        EXPECT_EQ(a.Values()[i].data, b.Values()[i].data) << Utf8(a.Values()[i].name);
    }
    std::vector<BYTE> sa = a.security ? *a.security : hive::DefaultKeyDescriptor();
    std::vector<BYTE> sb = b.security ? *b.security : hive::DefaultKeyDescriptor();
    EXPECT_EQ(sa, sb);
    size_t nonVolatile = 0;
    for (const auto& [folded, child] : a.Subkeys()) {
        if (child->isVolatile) continue;
        ++nonVolatile;
        auto it = b.Subkeys().find(folded);
        ASSERT_NE(it, b.Subkeys().end()) << Utf8(child->name);
        ExpectSameTree(*child, *it->second, path + "\\" + Utf8(child->name));
    }
    EXPECT_EQ(nonVolatile, b.Subkeys().size());
}

constexpr LONGLONG kT0 = 133000000000000000LL;  // a FILETIME in 2022

// A hive exercising every value type, class names, times, shared and distinct descriptors,
// non-ASCII names, a volatile key, big data and a subkey index large enough for an ri.
std::shared_ptr<KeyNode> SampleTree() {
    auto root = MakeKey(u"ROOT", kT0);
    auto& types = AddKey(*root, u"Types", kT0 + 1);
    struct {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } values[] = {
        {u"", 1, Utf16Bytes(u"default", true)},
        {u"None", 0, {}},
        {u"SzTerminated", 1, Utf16Bytes(u"hello", true)},
        {u"SzBare", 1, Utf16Bytes(u"hello", false)},
        {u"Expand", 2, Utf16Bytes(u"%SystemRoot%\\x", true)},
        {u"Binary", 3, {1, 2, 3, 4, 5, 6, 7}},
        {u"Dword", 4, {0x78, 0x56, 0x34, 0x12}},
        {u"DwordBE", 5, {0x12, 0x34, 0x56, 0x78}},
        {u"Link", 6, Utf16Bytes(u"\\Registry\\Machine\\X", false)},
        {u"Multi", 7, Utf16Bytes(std::u16string(u"a\0bc\0\0", 6), false)},
        {u"ResourceList", 8, {0, 1, 2}},
        {u"Qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Odd type", 0x12345678, {9}},
        {u"Three", 3, {1, 2, 3}},
        {u"Five", 3, {1, 2, 3, 4, 5}},
        {u"Empty sz", 1, {}},
        {u"OddLength", 1, {0x41, 0x00, 0x42}},
        {u"Big", 3, Pattern(100000)},
        {u"ExactlySegment", 3, Pattern(hive::kBigDataSegment)},
        {u"Caf\u00e9 \u00fcber", 1, Utf16Bytes(u"latin", true)},
        {u"\u041a\u043b\u044e\u0447", 1, Utf16Bytes(u"\u0417\u043d\u0430\u0447", true)},
    };
    for (auto& v : values) types.Values().push_back({v.name, v.type, v.data});

    auto& cls = AddKey(*root, u"Classy", kT0 + 2);
    cls.className = u"MyClass";
    auto sdA = std::make_shared<const std::vector<BYTE>>(hive::DefaultKeyDescriptor());
    auto altered = hive::DefaultKeyDescriptor();
    altered[altered.size() - 1] = 0x20;  // group SYSTEM -> another well-known RID
    auto sdB = std::make_shared<const std::vector<BYTE>>(altered);
    AddKey(cls, u"SharesA1", kT0 + 3).security = sdA;
    AddKey(cls, u"SharesA2", kT0 + 4).security = sdA;
    AddKey(cls, u"OwnB", kT0 + 5).security = sdB;
    AddKey(*root, u"\u00c9t\u00e9", kT0 + 6);
    AddKey(*root, u"\u0414\u043e\u043c", kT0 + 7).Values().push_back({u"v", 4, {1, 0, 0, 0}});
    AddKey(*root, u"Gone", kT0 + 8).isVolatile = true;

    auto& many = AddKey(*root, u"Many", kT0 + 9);
    for (int i = 0; i < 1234; ++i) {
        auto& k = AddKey(many,
                         u"Key" + std::u16string(1, u'A' + i % 26) + std::u16string(1, u'0' + i % 10) +
                             std::u16string(1, u'a' + (i / 260)) + std::u16string(1, u'a' + (i / 26) % 10),
                         kT0 + 100 + i);
        k.Values().push_back({u"i", 4, {static_cast<BYTE>(i), static_cast<BYTE>(i >> 8), 0, 0}});
    }
    KeyNode* deep = &AddKey(*root, u"Deep", kT0);
    for (int i = 0; i < 40; ++i) deep = &AddKey(*deep, u"L" + std::u16string(1, u'0' + i % 10), kT0 + i);
    return root;
}

std::vector<BYTE> Serialize(const KeyNode& root, std::u16string fileName = u"sample.dat") {
    std::vector<BYTE> image;
    hive::WriteOptions options;
    options.timestamp = kT0;
    options.fileName = std::move(fileName);
    EXPECT_EQ(SerializeHive(root, options, image), ERROR_SUCCESS);
    return image;
}

// Layout rules Windows checks when it loads a hive and hivex does not: bins tile the data
// declared in the base block, cells tile each bin, and subkey leaves are sorted with the hash
// of each upcased name.
void ExpectWindowsLayout(const std::vector<BYTE>& image) {
    auto get32 = [&](size_t at) {
        return static_cast<DWORD>(image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) |
                                  (static_cast<DWORD>(image[at + 3]) << 24));
    };
    size_t binsSize = get32(0x28);
    ASSERT_EQ(image.size(), 4096 + binsSize);
    for (size_t bin = 4096; bin < image.size();) {
        ASSERT_EQ(memcmp(&image[bin], "hbin", 4), 0);
        ASSERT_EQ(get32(bin + 4), bin - 4096);
        size_t size = get32(bin + 8);
        ASSERT_EQ(size % 4096, 0u);
        size_t cell = bin + 32;
        while (cell < bin + size) {
            int32_t cellSize = static_cast<int32_t>(get32(cell));
            size_t len = static_cast<size_t>(cellSize < 0 ? -cellSize : cellSize);
            ASSERT_EQ(len % 8, 0u) << "cell at " << cell;
            ASSERT_GE(len, 8u);
            if (cellSize < 0 && memcmp(&image[cell + 4], "lh", 2) == 0) {
                size_t n = image[cell + 6] | (image[cell + 7] << 8);
                std::u16string previous;
                for (size_t i = 0; i < n; ++i) {
                    size_t nk = 4096 + get32(cell + 8 + 8 * i) + 4;
                    size_t nameLen = image[nk + 0x48] | (image[nk + 0x49] << 8);
                    bool compressed = image[nk + 2] & 0x20;
                    std::u16string name;
                    for (size_t j = 0; j < nameLen; j += compressed ? 1 : 2)
                        name += compressed ? image[nk + 0x4C + j]
                                           : image[nk + 0x4C + j] | (image[nk + 0x4D + j] << 8);
                    DWORD hash = 0;
                    for (char16_t c : name) hash = hash * 37 + FoldChar(c);
                    EXPECT_EQ(get32(cell + 12 + 8 * i), hash);
                    EXPECT_LT(previous, FoldName(name));
                    previous = FoldName(name);
                }
            }
            cell += len;
        }
        ASSERT_EQ(cell, bin + size);
        bin += size;
    }
}

TEST(HiveCodec, RoundTripsEveryValueTypeClassTimeAndDescriptor) {
    auto root = SampleTree();
    auto image = Serialize(*root);
    ExpectWindowsLayout(image);
    std::shared_ptr<KeyNode> back;
    hive::HiveHeader header;
    ASSERT_EQ(ParseHive(image.data(), image.size(), back, &header), ERROR_SUCCESS);
    ExpectSameTree(*root, *back);
    EXPECT_EQ(back->FindSubkey(u"GONE"), nullptr);
    // Names compare without case beyond ASCII too.
    EXPECT_NE(back->FindSubkey(u"\u00c9T\u00c9"), nullptr);
    EXPECT_NE(back->FindSubkey(u"\u0434\u041e\u043c"), nullptr);
    EXPECT_NE(back->FindSubkey(u"types")->FindValue(u"CAF\u00c9 \u00dcBER"), nullptr);
    EXPECT_EQ(header.timestamp, kT0);
    EXPECT_EQ(header.fileName, u"sample.dat");
    // Keys with one descriptor share one sk cell, so they come back sharing one blob.
    auto* cls = back->FindSubkey(u"classy");
    EXPECT_EQ(cls->FindSubkey(u"SharesA1")->security, cls->FindSubkey(u"SharesA2")->security);
    EXPECT_NE(*cls->FindSubkey(u"SharesA1")->security, *cls->FindSubkey(u"OwnB")->security);
    // Writing what we read gives the same bytes: nothing is lost or reordered.
    EXPECT_EQ(Serialize(*back), image);
}

// Pre-order names of every key and the count of values, as hivexml reports them.
struct HivexView {
    std::vector<std::string> names;
    std::vector<std::string> mtimes;
    size_t values = 0;
};

std::string XmlUnescape(std::string s) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (auto [from, to] : entities)
        for (size_t pos; (pos = s.find(from)) != std::string::npos;) s.replace(pos, strlen(from), to);
    return s;
}

HivexView ReadWithHivex(const std::filesystem::path& file) {
    HivexView view;
    std::string xml = RunCommand("hivexml '" + file.string() + "' 2>/dev/null");
    std::regex node(R"re(<node name="([^"]*)"[^>]*><mtime>([^<]*)</mtime>)re");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), node); it != std::sregex_iterator(); ++it) {
        view.names.push_back(XmlUnescape((*it)[1]));
        view.mtimes.push_back((*it)[2]);
    }
    for (size_t pos = 0; (pos = xml.find("<value ", pos)) != std::string::npos; ++pos) ++view.values;
    return view;
}

std::string IsoTime(LONGLONG fileTime) {
    time_t t = static_cast<time_t>(fileTime / 10000000 - 11644473600LL);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    return buf;
}

HivexView OurView(const KeyNode& root) {
    HivexView view;
    std::function<void(const KeyNode&)> walk = [&](const KeyNode& k) {
        view.names.push_back(Utf8(k.name));
        view.mtimes.push_back(IsoTime(k.lastWrite));
        view.values += k.Values().size();
        for (const auto& [folded, child] : k.Subkeys())
            if (!child->isVolatile) walk(*child);
    };
    walk(root);
    return view;
}

TEST(HiveCodec, ReadsRealWindowsUserHiveLikeHivex) {
    CTempDir dir;
    auto file = RealNtuserHive(dir);
    auto bytes = ReadBytes(file);
    ASSERT_GT(bytes.size(), 4096u);
    std::shared_ptr<KeyNode> root;
    ASSERT_EQ(ParseHive(bytes.data(), bytes.size(), root), ERROR_SUCCESS);

    auto* label =
        root->FindSubkey(u"AppEvents") ? root->FindSubkey(u"appevents")->FindSubkey(u"EVENTLABELS") : nullptr;
    ASSERT_NE(label, nullptr);
    auto* def = label->FindSubkey(u".Default")->FindValue(u"");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->type, 1u);
    EXPECT_EQ(def->data, Utf16Bytes(u"Default Beep", true));

    if (!HaveHivex()) GTEST_SKIP() << "hivex tools not installed";
    HivexView theirs = ReadWithHivex(file), ours = OurView(*root);
    EXPECT_GT(theirs.names.size(), 100u);
    EXPECT_EQ(ours.names, theirs.names);
    EXPECT_EQ(ours.mtimes, theirs.mtimes);
    EXPECT_EQ(ours.values, theirs.values);

    // And what we write from it reads the same through hivex.
    auto copy = dir / "copy.dat";
    auto rewritten = Serialize(*root);
    ExpectWindowsLayout(rewritten);
    WriteBytes(copy, rewritten);
    HivexView again = ReadWithHivex(copy);
    EXPECT_EQ(again.names, theirs.names);
    EXPECT_EQ(again.mtimes, theirs.mtimes);
    EXPECT_EQ(again.values, theirs.values);
}

TEST(HiveCodec, HivexReadsKeysValuesAndDataWeWrite) {
    if (!HaveHivex()) GTEST_SKIP() << "hivex tools not installed";
    CTempDir dir;
    auto root = SampleTree();
    auto file = dir / "ours.dat";
    WriteBytes(file, Serialize(*root));

    HivexView theirs = ReadWithHivex(file), ours = OurView(*root);
    EXPECT_EQ(theirs.names, ours.names);
    EXPECT_EQ(theirs.mtimes, ours.mtimes);
    EXPECT_EQ(theirs.values, ours.values);

    // Raw data through hivexget's regedit-style listing: hex(type):bytes for each value.
    std::string listing = RunCommand("hivexget '" + file.string() + "' '\\Types' 2>&1 | grep -v '^.Big'");
    EXPECT_NE(listing.find("\"Odd type\"=hex(305419896):09"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"DwordBE\"=dword:12345678"), std::string::npos);
    EXPECT_NE(listing.find("\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00"), std::string::npos)
        << listing;
    EXPECT_EQ(RunCommand("hivexget '" + file.string() + "' '\\Types' SzTerminated"), "hello\n");
    EXPECT_EQ(RunCommand("hivexget '" + file.string() + "' '\\Types' Dword"), "305419896\n");
    EXPECT_EQ(RunCommand("hivexget '" + file.string() + "' '\\Types' @"), "default\n");
    EXPECT_EQ(RunCommand("hivexget '" + file.string() + "' '\\Many\\KeyZ5df' i"), "935\n");
    std::string big = RunCommand("hivexget '" + file.string() + "' '\\Types' Big | wc -c");
    EXPECT_EQ(std::stoul(big), 100000u);
}

TEST(HiveCodec, ReadsWhatHivexWrites) {
    if (!HaveHivex()) GTEST_SKIP() << "hivex tools not installed";
    CTempDir dir;
    auto base = dir / "base.dat";
    auto empty = MakeKey(u"Root", kT0);
    WriteBytes(base, Serialize(*empty));
    auto out = dir / "hivex.dat";
    std::string script =
        "add Software\ncd Software\nadd Policy Key\ncd Policy Key\nsetval "
        "4\n@\nstring:abcd\nANumber\ndword:0x12345678\n"
        "Q\nhex:11:08,07,06,05,04,03,02,01\nRaw\nhex:99:de,ad,be,ef,01\ncommit " +
        out.string() + "\nquit\n";
    int status = 0;
    RunCommand("printf '%s' '" + script + "' | hivexsh -w '" + base.string() + "' >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);

    auto bytes = ReadBytes(out);
    std::shared_ptr<KeyNode> root;
    ASSERT_EQ(ParseHive(bytes.data(), bytes.size(), root), ERROR_SUCCESS);
    KeyNode* key =
        root->FindSubkey(u"software") ? root->FindSubkey(u"software")->FindSubkey(u"POLICY KEY") : nullptr;
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->Values().size(), 4u);
    EXPECT_EQ(key->FindValue(u"")->data, Utf16Bytes(u"abcd", true));
    EXPECT_EQ(key->FindValue(u"anumber")->data, (std::vector<BYTE>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(key->FindValue(u"Q")->type, 11u);
    EXPECT_EQ(key->FindValue(u"Q")->data, (std::vector<BYTE>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(key->FindValue(u"Raw")->type, 99u);
    EXPECT_EQ(key->FindValue(u"Raw")->data, (std::vector<BYTE>{0xde, 0xad, 0xbe, 0xef, 1}));
}

// Offsets inside an image we wrote, found by signature, to aim corruptions precisely.
size_t FindCell(const std::vector<BYTE>& image, const char* sig, size_t nth = 0) {
    for (size_t pos = 4096 + 32; pos + 6 < image.size(); pos += 8)
        if (memcmp(&image[pos + 4], sig, 2) == 0 && nth-- == 0) return pos;
    return 0;
}

void Put32At(std::vector<BYTE>& image, size_t pos, DWORD v) {
    for (int i = 0; i < 4; ++i) image[pos + i] = static_cast<BYTE>(v >> (8 * i));
}

void FixChecksum(std::vector<BYTE>& image) {
    DWORD sum = 0;
    for (size_t i = 0; i < 0x1FC; i += 4)
        sum ^=
            image[i] | (image[i + 1] << 8) | (image[i + 2] << 16) | (static_cast<DWORD>(image[i + 3]) << 24);
    Put32At(image, 0x1FC, sum);
}

// A loaded hive decodes a key's values and subkeys when they are first used. Writing it back
// with some keys decoded and changed, some decoded and some never reached must give the image
// the same changes made to a tree decoded throughout would, and untouched, the file it came from.
TEST(HiveCodec, LoadedHiveDecodesOnUseAndWritesBackWhatItHolds) {
    const auto image = Serialize(*SampleTree());
    std::shared_ptr<KeyNode> lazy;
    ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(image.data(), image.size()), lazy), ERROR_SUCCESS);
    EXPECT_TRUE(lazy->LoadedSubkeys().empty());
    EXPECT_EQ(Serialize(*lazy), image);

    auto change = [](KeyNode& root) {
        root.FindSubkey(u"types")->FindValue(u"Dword")->data = {1, 2, 3, 4};
        root.FindSubkey(u"TYPES")->Values().push_back({u"Added", 3, Pattern(30000)});
        KeyNode* deep = root.FindSubkey(u"Deep");
        for (int i = 0; i < 5; ++i) deep = deep->FindSubkey(u"L" + std::u16string(1, u'0' + i % 10));
        AddKey(*deep, u"New", kT0 + 5).Values().push_back({u"n", 4, {9, 0, 0, 0}});
        root.Subkeys().erase(FoldName(u"Classy"));
    };
    auto eager = SampleTree();
    change(*eager);
    change(*lazy);
    // Decoded keys hang in the tree: parent set, an id of their own.
    KeyNode* types = lazy->FindSubkey(u"Types");
    EXPECT_EQ(types->parent, lazy.get());
    EXPECT_NE(types->id, 0u);
    EXPECT_NE(types->id, lazy->FindSubkey(u"Deep")->id);
    const auto expected = Serialize(*eager);
    EXPECT_EQ(Serialize(*lazy), expected);
    std::shared_ptr<KeyNode> back;
    ASSERT_EQ(ParseHive(expected.data(), expected.size(), back), ERROR_SUCCESS);
    ExpectSameTree(*eager, *back);
}

// A look-up compares each name in the image with the folded name sought, ASCII eight units at
// a time: its order must be that of the stored name folded whole, whatever position the first
// difference takes and whatever unit it meets there.
TEST(HiveCodec, ImageNamesCompareAsTheirFoldedForms) {
    const std::u16string names[] = {
        u"x",
        u"ABCDEFG",
        u"abcdefgh",
        u"Setting-1234",
        u"@[`{azAZ_09~\x7f-edges of the letters",
        u"Caf\u00e9 \u00fcber, a Latin-1 name",
        u"long-ascii-name-ending-in-\u00ff",
        u"\u041a\u043b\u044e\u0447 stored as UTF-16",
    };
    auto root = MakeKey(u"ROOT", kT0);
    for (const auto& name : names) AddKey(*root, name, kT0);
    const auto bytes = Serialize(*root);
    std::shared_ptr<const hive::CHiveImage> image;
    ASSERT_EQ(hive::CHiveImage::Open(hive::HiveBytes::Copy(bytes.data(), bytes.size()), image),
              ERROR_SUCCESS);
    std::vector<DWORD> cells;
    image->SubkeyCells(image->RootCell(), cells);
    ASSERT_EQ(cells.size(), std::size(names));

    // Each name folded, cut short and made longer, then with each unit in turn replaced by each
    // unit at an edge: either side of the letters of both cases, of ASCII and of the Latin-1
    // letters that fold. A unit wrongly folded reads as equal to one of these.
    const char16_t edges[] = {u'@', u'A', u'Z', u'[', u'`', u'a', u'z',
                              u'{', 0x7F, 0x80, 0xC9, 0xE9, 0xFF, 0x100};
    std::vector<std::u16string> sought;
    for (const auto& name : names) {
        const std::u16string folded = FoldName(name);
        sought.push_back(folded);
        sought.push_back(folded.substr(0, folded.size() - 1));
        sought.push_back(folded + u"X");
        for (size_t i = 0; i < folded.size(); ++i)
            for (char16_t edge : edges) {
                std::u16string changed = folded;
                changed[i] = edge;
                sought.push_back(changed);
            }
    }
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (DWORD cell : cells) {
        std::u16string stored;
        image->ReadName(cell, stored);
        const std::u16string folded = FoldName(stored);
        for (const auto& s : sought)
            EXPECT_EQ(sign(image->CompareName(cell, s)), sign(folded.compare(s)))
                << kav::Utf16ToUtf8(stored) << " against " << kav::Utf16ToUtf8(s);
    }
}

// Reads through the API leave a loaded key's values in the image; what they see must be what
// decoding the key would give, names found however their case is written.
TEST(HiveCodec, ValuesReadInPlaceMatchTheirDecodedForm) {
    const auto image = Serialize(*SampleTree());
    std::shared_ptr<KeyNode> lazy, eager;
    ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(image.data(), image.size()), lazy), ERROR_SUCCESS);
    ASSERT_EQ(ParseHive(image.data(), image.size(), eager), ERROR_SUCCESS);
    for (const char16_t* keyName : {u"Types", u"Many\\KeyA0aa", u"\u0414\u043e\u043c", u"Classy"}) {
        const KeyNode* inPlace = lazy.get();
        const KeyNode* decoded = eager.get();
        std::u16string path(keyName);
        for (size_t start = 0, end; start <= path.size(); start = end + 1) {
            end = std::min(path.find(u'\\', start), path.size());
            inPlace = inPlace->FindSubkey(path.substr(start, end - start));
            decoded = decoded->FindSubkey(path.substr(start, end - start));
            ASSERT_TRUE(inPlace && decoded);
        }
        const auto& values = decoded->Values();
        KeyValue scratch;
        ASSERT_EQ(inPlace->ValueCount(), values.size());
        DWORD maxName = 0, maxData = 0, wantName = 0, wantData = 0;
        inPlace->ValueMaxima(maxName, maxData);
        for (size_t i = 0; i < values.size(); ++i) {
            const KeyValue* v = inPlace->PeekValue(i, scratch);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->name, values[i].name);
            EXPECT_EQ(v->type, values[i].type);
            EXPECT_EQ(v->data, values[i].data);
            wantName = std::max<DWORD>(wantName, static_cast<DWORD>(values[i].name.size()));
            wantData = std::max<DWORD>(wantData, static_cast<DWORD>(values[i].data.size()));
            // Upper- and lower-cased through the folding table, including non-Latin names.
            std::u16string upper = FoldName(values[i].name), lower = values[i].name;
            for (auto& c : lower)
                if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
            for (const auto& name : {upper, lower}) {
                const KeyValue* byName = inPlace->PeekValue(name, scratch);
                ASSERT_NE(byName, nullptr) << i;
                EXPECT_EQ(byName->name, values[i].name);
                EXPECT_EQ(byName->data, values[i].data);
            }
        }
        EXPECT_EQ(maxName, wantName);
        EXPECT_EQ(maxData, wantData);
        EXPECT_EQ(inPlace->PeekValue(values.size(), scratch), nullptr);
        EXPECT_EQ(inPlace->PeekValue(u"Missing", scratch), nullptr);
        EXPECT_EQ(inPlace->PeekValue(u"Dword2", scratch), nullptr);  // a longer name with a known prefix
        EXPECT_EQ(inPlace->valuesPending, !values.empty()) << "reads kept a decoded copy";
    }
}

// Keys decoded for a reader are let go again, unless something outside the tree still holds
// one; decoded anew they are the same keys, ids included.
TEST(HiveCodec, DecodedKeysAreLetGoUnlessHeld) {
    const auto image = Serialize(*SampleTree());
    std::shared_ptr<KeyNode> root;
    ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(image.data(), image.size()), root), ERROR_SUCCESS);
    auto idOf = [&](const char16_t* a, const char16_t* b) { return root->FindSubkey(a)->FindSubkey(b)->id; };
    const ULONGLONG id = idOf(u"Many", u"KeyB1aa");
    const auto values = root->FindSubkey(u"Types")->Values();
    std::shared_ptr<KeyNode> held = root->FindSubkey(u"Classy")->Subkeys().begin()->second;
    EXPECT_FALSE(root->ReleaseDecoded());
    EXPECT_TRUE(root->FindSubkey(u"Many")->LoadedSubkeys().empty()) << "levels not held are let go";
    EXPECT_FALSE(root->LoadedSubkeys().empty());
    held.reset();
    ASSERT_TRUE(root->ReleaseDecoded());
    EXPECT_TRUE(root->LoadedSubkeys().empty());
    EXPECT_EQ(idOf(u"Many", u"KeyB1aa"), id);
    EXPECT_EQ(root->FindSubkey(u"Types")->Values(), values);
    EXPECT_EQ(Serialize(*root), image);

    // Another load of the same bytes holds other keys, with other ids.
    std::shared_ptr<KeyNode> again;
    ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(image.data(), image.size()), again), ERROR_SUCCESS);
    EXPECT_NE(again->FindSubkey(u"Many")->FindSubkey(u"KeyB1aa")->id, id);
    // A key made in memory is not in the image: the level holding it stays.
    auto made = std::make_shared<KeyNode>();
    made->name = u"Made";
    made->parent = again.get();
    again->Subkeys()[FoldName(made->name)] = made;
    made.reset();
    EXPECT_FALSE(again->ReleaseDecoded());
    EXPECT_NE(again->FindSubkey(u"made"), nullptr);
}

// A look-up by name searches the subkey index (under an ri here) and decodes only the key it
// finds: names are found in any case, names not there (prefixes, extensions, either end of the
// order) are not, and decoding the level whole afterwards keeps the keys found, with what was
// changed in them.
// Look-ups fold ASCII without the table; every unit must still fold as the table says.
TEST(HiveCodec, EveryUnitFoldsAsTheUpcaseTable) {
    std::vector<unsigned> differ;
    for (unsigned c = 0; c <= 0xFFFF; ++c)
        if (FoldChar(static_cast<char16_t>(c)) != kav::ToUpperW(static_cast<WCHAR>(c))) differ.push_back(c);
    EXPECT_TRUE(differ.empty()) << differ.size() << " units differ, first U+" << std::hex << differ[0];
}

// Names fold four units at a time while those are ASCII: each unit, in each place of a word and
// of the tail, beside ASCII letters and beside units beyond ASCII, folds as the table says.
TEST(HiveCodec, NamesFoldAsTheirUnitsDo) {
    const std::u16string fillers[] = {u"aZ@`{z[a", u"\u00e9\u0101za\u03b1Az\uff41"};
    size_t wrong = 0;
    std::u16string firstWrong;
    for (const auto& filler : fillers)
        for (size_t length = 1; length <= filler.size(); ++length)
            for (size_t at = 0; at < length; ++at)
                for (unsigned c = 0; c <= 0xFFFF; c += (length == 5 || length == 8) ? 1 : 61) {
                    std::u16string name = filler.substr(0, length);
                    name[at] = static_cast<char16_t>(c);
                    std::u16string expected = name;
                    for (auto& u : expected) u = kav::ToUpperW(static_cast<WCHAR>(u));
                    if (FoldName(name) != expected && wrong++ == 0) firstWrong = name;
                }
    EXPECT_EQ(wrong, 0u) << "first: " << kav::Utf16ToUtf8(firstWrong);
}

TEST(HiveCodec, LookUpByNameDecodesOnlyTheKeyFound) {
    const auto image = Serialize(*SampleTree());
    std::shared_ptr<KeyNode> lazy, eager;
    ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(image.data(), image.size()), lazy), ERROR_SUCCESS);
    ASSERT_EQ(ParseHive(image.data(), image.size(), eager), ERROR_SUCCESS);
    auto lower = [](std::u16string s) {
        for (auto& c : s)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        return s;
    };
    for (const char16_t* levelName : {u"", u"Many"}) {
        SCOPED_TRACE(Utf8(levelName));
        const KeyNode* level = *levelName ? lazy->FindSubkey(lower(levelName)) : lazy.get();
        const KeyNode* decoded = *levelName ? eager->FindSubkey(levelName) : eager.get();
        ASSERT_TRUE(level && decoded);
        ASSERT_TRUE(level->subkeysPending);
        size_t found = 0;
        size_t index = 0;
        for (const auto& [folded, want] : decoded->Subkeys()) {
            if (index++ % 7 != 0 && levelName[0]) continue;
            for (const auto& asked : {lower(want->name), folded, want->name}) {
                const KeyNode* got = level->FindSubkey(asked);
                ASSERT_NE(got, nullptr) << Utf8(asked);
                EXPECT_EQ(got->name, want->name);
                EXPECT_EQ(got->lastWrite, want->lastWrite);
                EXPECT_EQ(got->Values(), want->Values());
                EXPECT_EQ(got->parent, level);
            }
            ++found;
            for (const auto& missing : {want->name + u"x", want->name.substr(0, want->name.size() - 1)})
                EXPECT_EQ(level->FindSubkey(missing), nullptr) << Utf8(missing);
        }
        for (const char16_t* missing : {u"", u"!", u"\uFFFF", u"Key", u"KeyA0a"})
            EXPECT_EQ(level->FindSubkey(missing), nullptr) << Utf8(missing);
        EXPECT_TRUE(level->subkeysPending);
        EXPECT_EQ(level->LoadedSubkeys().size(), found) << "siblings were decoded";
        EXPECT_EQ(level->SubkeyCount(), decoded->Subkeys().size());
        DWORD name = 0, cls = 0, wantName = 0, wantClass = 0;
        level->SubkeyMaxima(name, cls);
        decoded->SubkeyMaxima(wantName, wantClass);
        EXPECT_EQ(name, wantName);
        EXPECT_EQ(cls, wantClass);
    }
    EXPECT_NE(lazy->FindSubkey(u"classy"), nullptr);
    DWORD rootName = 0, rootClass = 0;
    lazy->SubkeyMaxima(rootName, rootClass);
    EXPECT_EQ(rootClass, 7u) << "Classy's class";

    // A change through a key found by name is what a write of the hive carries; the level,
    // decoded whole, keeps that key.
    KeyNode* many = lazy->FindSubkey(u"MANY");
    KeyNode* changed = many->FindSubkey(u"keyc2aa");
    ASSERT_NE(changed, nullptr);
    changed->Values()[0].data = {7, 7, 7, 7};
    eager->FindSubkey(u"Many")->FindSubkey(u"KeyC2aa")->Values()[0].data = {7, 7, 7, 7};
    EXPECT_EQ(Serialize(*lazy), Serialize(*eager));
    EXPECT_EQ(many->Subkeys().size(), 1234u);
    EXPECT_EQ(many->Subkeys().at(FoldName(u"KeyC2aa")).get(), changed);
    EXPECT_EQ(Serialize(*lazy), Serialize(*eager));
}

// The name hashes of lh leaves come from the file: a look-up may try the entry whose hash
// matches first, but a wrong hash neither hides a key nor finds another.
TEST(HiveCodec, LookUpByNameHoldsWhateverTheLeafHashesSay) {
    const auto written = Serialize(*SampleTree());
    std::shared_ptr<KeyNode> eager;
    ASSERT_EQ(ParseHive(written.data(), written.size(), eager), ERROR_SUCCESS);
    const KeyNode* many = eager->FindSubkey(u"Many");
    ASSERT_NE(many, nullptr);
    ASSERT_GT(many->Subkeys().size(), 1000u) << "the level needs several leaves";
    DWORD firstHash = 0;
    for (char16_t c : many->Subkeys().begin()->first) firstHash = firstHash * 37 + c;
    struct Case {
        const char* name;
        std::function<DWORD(DWORD hash, size_t index)> damage;
    };
    const Case cases[] = {
        {"every hash zero", [](DWORD, size_t) { return DWORD{0}; }},
        {"every hash the first key's", [&](DWORD, size_t) { return firstHash; }},
        {"every other hash off", [](DWORD hash, size_t index) { return hash + (index % 2 ? 37 : 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> image = written;
        auto at32 = [&](size_t at) {
            return static_cast<DWORD>(image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) |
                                      (static_cast<DWORD>(image[at + 3]) << 24));
        };
        size_t leaves = 0;
        for (size_t bin = 4096; bin < image.size(); bin += at32(bin + 8)) {
            for (size_t cell = bin + 32; cell < bin + at32(bin + 8);) {
                const auto size = static_cast<int32_t>(at32(cell));
                if (size < 0 && memcmp(&image[cell + 4], "lh", 2) == 0) {
                    ++leaves;
                    for (size_t i = 0, n = image[cell + 6] | (image[cell + 7] << 8); i < n; ++i) {
                        const DWORD hash = c.damage(at32(cell + 12 + 8 * i), i);
                        memcpy(&image[cell + 12 + 8 * i], &hash, sizeof hash);
                    }
                }
                cell += static_cast<size_t>(size < 0 ? -size : size);
            }
        }
        ASSERT_GT(leaves, 1u);
        std::shared_ptr<KeyNode> lazy;
        ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(image.data(), image.size()), lazy),
                  ERROR_SUCCESS);
        const KeyNode* level = lazy->FindSubkey(u"many");
        ASSERT_NE(level, nullptr);
        for (const auto& [folded, want] : many->Subkeys()) {
            const KeyNode* got = level->FindSubkey(folded);
            ASSERT_NE(got, nullptr) << Utf8(want->name);
            EXPECT_EQ(got->name, want->name);
            EXPECT_EQ(level->FindSubkey(want->name + u"x"), nullptr) << Utf8(want->name);
        }
    }
}

// The longest subkey name and class and value name and data a key reports come from its
// subkeys' and values' cells, whatever the maxima stored in its own cell say; flags Windows
// keeps above the name length change nothing.
TEST(HiveCodec, KeyMaximaHoldWhateverTheStoredOnesSay) {
    const auto written = Serialize(*SampleTree());
    std::shared_ptr<KeyNode> eager;
    ASSERT_EQ(ParseHive(written.data(), written.size(), eager), ERROR_SUCCESS);
    struct Case {
        const char* name;
        size_t field;  // in the nk cell
        DWORD delta;   // added to the field of every `stride`-th key
        size_t stride = 1;
    };
    // Some keys' stored maxima wrong among right ones: those are told from the check's own.
    const Case cases[] = {
        {"as written", 0x34, 0},
        {"flags above the name length", 0x34, 0x10000},
        {"subkey name longer", 0x34, 2},
        {"subkey class shorter", 0x38, DWORD(-2)},
        {"value name longer", 0x3C, 2},
        {"value data shorter", 0x40, DWORD(-1)},
        {"one key in three, subkey name longer", 0x34, 2, 3},
        {"one key in seven, value data longer", 0x40, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> image = written;
        auto at32 = [&](size_t at) {
            DWORD v;
            memcpy(&v, &image[at], sizeof v);
            return v;
        };
        size_t nk = 0;
        for (size_t bin = 4096; bin < image.size(); bin += at32(bin + 8)) {
            for (size_t cell = bin + 32; cell < bin + at32(bin + 8);) {
                const auto size = static_cast<int32_t>(at32(cell));
                if (size < 0 && memcmp(&image[cell + 4], "nk", 2) == 0 && nk++ % c.stride == 0) {
                    const DWORD v = at32(cell + 4 + c.field) + c.delta;
                    memcpy(&image[cell + 4 + c.field], &v, sizeof v);
                }
                cell += static_cast<size_t>(size < 0 ? -size : size);
            }
        }
        std::shared_ptr<KeyNode> lazy;
        ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(image.data(), image.size()), lazy),
                  ERROR_SUCCESS);
        size_t keys = 0;
        std::function<void(const KeyNode&, const KeyNode&)> compare = [&](const KeyNode& want,
                                                                          const KeyNode& got) {
            ++keys;
            DWORD a[4] = {}, b[4] = {};
            want.SubkeyMaxima(a[0], a[1]);
            want.ValueMaxima(a[2], a[3]);
            got.SubkeyMaxima(b[0], b[1]);
            got.ValueMaxima(b[2], b[3]);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i], a[i]) << Utf8(want.name) << " maximum " << i;
            for (const auto& [folded, child] : want.Subkeys()) {
                const KeyNode* found = got.FindSubkey(folded);
                ASSERT_NE(found, nullptr) << Utf8(child->name);
                compare(*child, *found);
            }
        };
        compare(*eager, *lazy);
        EXPECT_GT(keys, 1000u);
    }
}

// The in-place writer brings a key found by name up in its own cells: its level, never
// decoded whole, keeps its index, and only the page of the changed value is written.
TEST(HiveCodec, KeyFoundByNameIsWrittenWithoutItsSiblings) {
    const auto image = Serialize(*SampleTree());
    std::shared_ptr<KeyNode> root, eager;
    std::shared_ptr<const hive::CHiveImage> kept;
    ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(image.data(), image.size()), root, nullptr, &kept),
              ERROR_SUCCESS);
    ASSERT_EQ(ParseHive(image.data(), image.size(), eager), ERROR_SUCCESS);
    hive::CHiveEditor editor(kept, true);
    for (KeyNode* tree : {root.get(), eager.get()})
        tree->FindSubkey(u"Many")->FindSubkey(u"KeyC2aa")->Values()[0].data = {7, 7, 7, 7};
    hive::WriteOptions options;
    options.timestamp = kT0;
    options.sequence = 2;
    options.fileName = u"sample.dat";
    ASSERT_EQ(editor.Apply(*root, options), ERROR_SUCCESS);
    EXPECT_TRUE(root->subkeysPending);
    EXPECT_TRUE(root->FindSubkey(u"Many")->subkeysPending) << "the level was decoded whole";
    size_t written = 0;
    for (const auto& run : editor.DirtyRuns()) written += run.size;
    EXPECT_LE(written, 2 * hive::kHivePage) << "more than the value's cell was written";
    std::shared_ptr<KeyNode> back;
    ASSERT_EQ(ParseHive(editor.Data(), editor.Size(), back), ERROR_SUCCESS);
    ExpectSameTree(*eager, *back);
}

// A write passes by what has not changed since the last: after each change, marked on its key
// as the registry marks it, the image is byte for byte what a write visiting every decoded key
// makes of the same tree, and only the change's pages are written.
TEST(HiveCodec, WriteOfTheChangedKeysAloneMatchesAWriteOfEveryKey) {
    const auto image = Serialize(*SampleTree());
    struct Side {
        std::shared_ptr<KeyNode> root;
        std::unique_ptr<hive::CHiveEditor> editor;
    } marked, every;
    for (Side* side : {&marked, &every}) {
        std::shared_ptr<const hive::CHiveImage> kept;
        ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(image.data(), image.size()), side->root, nullptr,
                                      &kept),
                  ERROR_SUCCESS);
        side->editor = std::make_unique<hive::CHiveEditor>(kept, true);
    }
    const auto at = [](KeyNode& root, std::initializer_list<const char16_t*> path) {
        KeyNode* k = &root;
        for (const char16_t* part : path) k = k ? k->FindSubkey(part) : nullptr;
        return k;
    };
    const auto forgetMarks = [](auto& self, const KeyNode& key) -> void {
        key.written = false;
        for (const auto& [folded, child] : key.LoadedSubkeys()) self(self, *child);
    };
    auto altered = hive::DefaultKeyDescriptor();
    altered[altered.size() - 1] = 0x20;
    const auto otherDescriptor = std::make_shared<const std::vector<BYTE>>(altered);
    // Each change returns the key the registry marks for it.
    struct Change {
        const char* what;
        std::function<KeyNode*(KeyNode&)> apply;
    } changes[] = {
        {"nothing",
         [&](KeyNode&) -> KeyNode* { return nullptr; }},
        {"a value deep down",
         [&](KeyNode& root) {
             KeyNode* k = at(root, {u"Deep", u"L0", u"L1", u"L2", u"L3", u"L4", u"L5"});
             k->AddValue({u"deep", 4, {1, 2, 3, 4}});
             return k;
         }},
        {"a rename that outgrows the key's cell, the keys below it written before",
         [&](KeyNode& root) {
             KeyNode* deep = at(root, {u"Deep"});
             auto node = deep->Subkeys().extract(FoldName(u"L0"));
             node.mapped()->name = u"A name long enough to need a cell of its own";
             node.key() = FoldName(node.mapped()->name);
             KeyNode* k = node.mapped().get();
             deep->Subkeys().insert(std::move(node));
             return k;
         }},
        {"a key added below a written key",
         [&](KeyNode& root) {
             KeyNode* parent = at(root, {u"Classy", u"SharesA1"});
             auto child = std::make_shared<KeyNode>();
             child->name = u"Added";
             child->lastWrite = kT0 + 50;
             child->parent = parent;
             child->AddValue({u"v", 3, {9, 9}});
             parent->Subkeys()[FoldName(child->name)] = child;
             return parent;
         }},
        {"a key deleted",
         [&](KeyNode& root) {
             KeyNode* parent = at(root, {u"Classy"});
             parent->Subkeys().erase(FoldName(u"OwnB"));
             return parent;
         }},
        {"a descriptor",
         [&](KeyNode& root) {
             KeyNode* k = at(root, {u"Classy", u"SharesA2"});
             k->security = otherDescriptor;
             return k;
         }},
        {"a class",
         [&](KeyNode& root) {
             KeyNode* k = at(root, {u"\u00c9t\u00e9"});
             k->className = u"Given";
             return k;
         }},
        {"a last-write time in a level never decoded whole",
         [&](KeyNode& root) {
             KeyNode* k = at(root, {u"Many", u"KeyC2aa"});
             k->lastWrite += 1;
             return k;
         }},
    };
    hive::WriteOptions options;
    options.timestamp = kT0;
    options.fileName = u"sample.dat";
    // The keys the changes reach are decoded before the first write, so that most are written
    // and marked before they change; the deep ones with their levels whole, those of Many by name.
    for (Side* side : {&marked, &every}) {
        for (KeyNode* k = at(*side->root, {u"Deep"}); k && !k->Subkeys().empty();)
            k = k->Subkeys().begin()->second.get();
        at(*side->root, {u"Classy"})->Subkeys();
        at(*side->root, {u"\u00c9t\u00e9"});
        at(*side->root, {u"Many", u"KeyA0aa"});
    }
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        ++options.sequence;
        for (Side* side : {&marked, &every}) {
            side->editor->MarkClean();
            KeyNode* changed = change.apply(*side->root);
            if (side == &every)
                forgetMarks(forgetMarks, *side->root);
            else if (changed)
                changed->MarkChanged();
            ASSERT_EQ(side->editor->Apply(*side->root, options), ERROR_SUCCESS);
        }
        ASSERT_EQ(marked.editor->Size(), every.editor->Size());
        EXPECT_EQ(memcmp(marked.editor->Data(), every.editor->Data(), every.editor->Size()), 0);
        const auto runs = marked.editor->DirtyRuns(), expected = every.editor->DirtyRuns();
        ASSERT_EQ(runs.size(), expected.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].offset, expected[i].offset);
            EXPECT_EQ(runs[i].size, expected[i].size);
        }
    }
}

// Windows keeps subkey leaves sorted; a file that is not is read all the same, but two subkeys
// whose names fold alike are refused wherever they stand in the leaf.
TEST(HiveCodec, SubkeyNamesAreUniqueInAnyLeafOrder) {
    auto root = MakeKey(u"Root", kT0);
    for (const char16_t* name : {u"Child", u"Chile", u"Mango"}) AddKey(*root, name, kT0);
    const auto good = Serialize(*root);
    struct Case {
        size_t key;  // nk cell in file order, the root being 0
        const char* rename;
        bool accepted;
    } cases[] = {
        {2, "child", false},  // neighbours in the sorted leaf
        {1, "mango", false},  // apart, the leaf now out of order
        {3, "aaaaa", true},   // out of order, names distinct
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rename);
        auto h = good;
        size_t nk = FindCell(h, "nk", c.key);
        ASSERT_NE(nk, 0u);
        memcpy(&h[nk + 4 + 0x4C], c.rename, 5);
        std::shared_ptr<KeyNode> back;
        ASSERT_EQ(ParseHive(h.data(), h.size(), back), c.accepted ? ERROR_SUCCESS : ERROR_BADDB);
        if (!c.accepted) continue;
        for (const char16_t* name : {u"CHILD", u"chile", u"AaAaA"})
            EXPECT_NE(back->FindSubkey(name), nullptr);
        // Looked up in the image itself, the leaf out of order is searched whole.
        std::shared_ptr<KeyNode> lazy;
        ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(h.data(), h.size()), lazy), ERROR_SUCCESS);
        for (const char16_t* name : {u"CHILD", u"chile", u"AaAaA"})
            EXPECT_NE(lazy->FindSubkey(name), nullptr);
        EXPECT_EQ(lazy->FindSubkey(u"Mango"), nullptr);
        EXPECT_EQ(lazy->LoadedSubkeys().size(), 3u);
        EXPECT_EQ(back->Subkeys().begin()->second->name, u"aaaaa");
    }

    // Long names sharing a prefix, their bytes compared several at a time: a difference in
    // case only, early or past the shared part, is still found alike.
    auto longRoot = MakeKey(u"Root", kT0);
    for (const char16_t* name :
         {u"SharedPrefix16!!Child", u"SharedPrefix16!!Chile", u"SharedPrefix16!!Mango"})
        AddKey(*longRoot, name, kT0);
    const auto longGood = Serialize(*longRoot);
    struct LongCase {
        size_t key;
        size_t at;  // where in the name the bytes are replaced
        const char* bytes;
        bool accepted;
    } longCases[] = {
        {2, 0, "sharedprefix16!!child", false},  // case differs in the first bytes
        {2, 16, "child", false},                 // case differs past the shared part
        {3, 16, "Chilf", true},                  // distinct past the shared part, still sorted
        {1, 0, "Z", true},                       // the leaf out of order in the first bytes
    };
    for (const auto& c : longCases) {
        SCOPED_TRACE(c.bytes);
        auto h = longGood;
        size_t nk = FindCell(h, "nk", c.key);
        ASSERT_NE(nk, 0u);
        memcpy(&h[nk + 4 + 0x4C + c.at], c.bytes, strlen(c.bytes));
        std::shared_ptr<KeyNode> back;
        ASSERT_EQ(ParseHive(h.data(), h.size(), back), c.accepted ? ERROR_SUCCESS : ERROR_BADDB);
        if (!c.accepted) continue;
        // Every name is found in the image itself, which searches a leaf by halves only when
        // the check found it in order.
        std::shared_ptr<KeyNode> lazy;
        ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(h.data(), h.size()), lazy), ERROR_SUCCESS);
        for (const auto& [folded, child] : back->Subkeys())
            EXPECT_NE(lazy->FindSubkey(child->name), nullptr) << Utf8(child->name);
    }

    // Siblings whose own subtrees (one wide, one deep) are checked between them: the names
    // compared, and sorted when the leaf is out of order, are still this level's.
    auto nestedRoot = MakeKey(u"Root", kT0);
    auto& wide = AddKey(*nestedRoot, u"Alpha", kT0);
    for (int i = 0; i < 700; ++i) AddKey(wide, u"W" + Utf8ToUtf16(std::to_string(1000 + i)), kT0);
    KeyNode* deep = &AddKey(*nestedRoot, u"Beta", kT0);
    for (int i = 0; i < 40; ++i) deep = &AddKey(*deep, u"Gamma", kT0);
    AddKey(*nestedRoot, u"Delta", kT0);
    const auto nestedGood = Serialize(*nestedRoot);
    auto nkNamed = [](const std::vector<BYTE>& h, const char* name) {
        for (size_t i = 0, nk; (nk = FindCell(h, "nk", i)) != 0; ++i)
            if (h[nk + 4 + 0x48] == strlen(name) && memcmp(&h[nk + 4 + 0x4C], name, strlen(name)) == 0)
                return nk;
        return size_t{0};
    };
    struct NestedCase {
        const char* key;
        const char* rename;
        bool accepted;
    } nestedCases[] = {
        {"Delta", "alpha", false},  // apart from its twin, a wide subtree between them
        {"Delta", "beta", false},   // a neighbour's twin, a deep subtree between them
        {"Delta", "Aaaaa", true},   // out of order, names distinct
    };
    for (const auto& c : nestedCases) {
        SCOPED_TRACE(c.rename);
        auto h = nestedGood;
        size_t nk = nkNamed(h, c.key);
        ASSERT_NE(nk, 0u);
        const size_t length = strlen(c.rename);
        h[nk + 4 + 0x48] = static_cast<BYTE>(length);
        memcpy(&h[nk + 4 + 0x4C], c.rename, length);
        std::shared_ptr<KeyNode> back;
        ASSERT_EQ(ParseHive(h.data(), h.size(), back), c.accepted ? ERROR_SUCCESS : ERROR_BADDB);
        if (!c.accepted) continue;
        std::shared_ptr<KeyNode> lazy;
        ASSERT_EQ(hive::LoadHiveImage(hive::HiveBytes::Copy(h.data(), h.size()), lazy), ERROR_SUCCESS);
        EXPECT_EQ(lazy->SubkeyCount(), 3u);
        for (const char16_t* name : {u"ALPHA", u"beta", u"aaaaa"}) EXPECT_NE(lazy->FindSubkey(name), nullptr);
        const KeyNode* alpha = lazy->FindSubkey(u"Alpha");
        ASSERT_NE(alpha, nullptr);
        EXPECT_EQ(alpha->SubkeyCount(), 700u);
        EXPECT_NE(alpha->FindSubkey(u"w1699"), nullptr);
    }
}

TEST(HiveCodec, CorruptInputFailsWithBadDb) {
    auto root = MakeKey(u"Root", kT0);
    auto& child = AddKey(*root, u"Child", kT0);
    child.Values().push_back({u"v", 3, Pattern(40)});
    child.Values().push_back({u"big", 3, Pattern(40000)});
    AddKey(child, u"Grandchild", kT0);
    const auto good = Serialize(*root);
    const size_t rootCell = 4096 + 32;

    struct Case {
        const char* what;
        std::function<void(std::vector<BYTE>&)> corrupt;
    } cases[] = {
        {"empty file", [](auto& h) { h.clear(); }},
        {"truncated base block", [](auto& h) { h.resize(1000); }},
        {"truncated hive bins", [](auto& h) { h.resize(h.size() - 4096); }},
        {"bad signature", [](auto& h) { h[0] = 'x'; }},
        {"bad checksum", [](auto& h) { h[0x1FC] ^= 1; }},
        {"bad major version",
         [](auto& h) {
             Put32At(h, 0x14, 2);
             FixChecksum(h);
         }},
        {"bins size not a page multiple",
         [](auto& h) {
             Put32At(h, 0x28, 4000);
             FixChecksum(h);
         }},
        {"root offset outside",
         [](auto& h) {
             Put32At(h, 0x24, 0x7FFFFFF0);
             FixChecksum(h);
         }},
        {"root offset unaligned",
         [](auto& h) {
             Put32At(h, 0x24, 0x22);
             FixChecksum(h);
         }},
        {"bad hbin signature", [](auto& h) { h[4096] = 'x'; }},
        {"hbin size past end", [](auto& h) { Put32At(h, 4096 + 8, 0x10000000); }},
        {"root cell size crosses bin", [=](auto& h) { Put32At(h, rootCell, static_cast<DWORD>(-0x2000)); }},
        {"root cell marked free", [=](auto& h) { Put32At(h, rootCell, 0x58); }},
        {"root cell size INT_MIN", [=](auto& h) { Put32At(h, rootCell, 0x80000000); }},
        {"nk name longer than cell", [=](auto& h) { h[rootCell + 4 + 0x48] = 0xFF; }},
        {"value count past list", [=](auto& h) { Put32At(h, FindCell(h, "nk", 1) + 4 + 0x24, 1000); }},
        {"subkey count mismatch", [=](auto& h) { Put32At(h, rootCell + 4 + 0x14, 7); }},
        {"subkey list points to root (cycle)",
         [=](auto& h) { Put32At(h, FindCell(h, "lh", 1) + 8, static_cast<DWORD>(rootCell - 4096)); }},
        {"leaf names a value cell",
         [=](auto& h) {
             Put32At(h, FindCell(h, "lh", 0) + 8, static_cast<DWORD>(FindCell(h, "vk") - 4096));
         }},
        {"resident data longer than 4", [=](auto& h) { Put32At(h, FindCell(h, "vk") + 4 + 4, 0x80000009); }},
        {"data larger than its cell", [=](auto& h) { Put32At(h, FindCell(h, "vk") + 4 + 4, 4000); }},
        {"big data segment count short", [=](auto& h) { h[FindCell(h, "db") + 4 + 2] = 1; }},
        {"sk descriptor longer than cell",
         [=](auto& h) { Put32At(h, FindCell(h, "sk") + 4 + 0x10, 100000); }},
        {"ri nested in ri", [=](auto& h) { memcpy(&h[FindCell(h, "lh", 0) + 4], "ri", 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = good;
        c.corrupt(image);
        std::shared_ptr<KeyNode> out;
        EXPECT_EQ(ParseHive(image.data(), image.size(), out), ERROR_BADDB);
        EXPECT_EQ(out, nullptr);
    }
}

// Appends a bin holding one allocated cell with `payload` and returns the cell's offset in the
// hive bins, so a test can point existing references at crafted cells.
DWORD AppendCell(std::vector<BYTE>& image, const std::vector<BYTE>& payload) {
    size_t binStart = image.size();
    size_t cellSize = (payload.size() + 4 + 7) & ~size_t{7};
    size_t binSize = (32 + cellSize + 4095) & ~size_t{4095};
    image.resize(binStart + binSize, 0);
    memcpy(&image[binStart], "hbin", 4);
    Put32At(image, binStart + 4, static_cast<DWORD>(binStart - 4096));
    Put32At(image, binStart + 8, static_cast<DWORD>(binSize));
    Put32At(image, binStart + 32, static_cast<DWORD>(-static_cast<int32_t>(cellSize)));
    std::copy(payload.begin(), payload.end(), image.begin() + static_cast<ptrdiff_t>(binStart + 36));
    if (binStart + 32 + cellSize < image.size())
        Put32At(image, binStart + 32 + cellSize, static_cast<DWORD>(image.size() - binStart - 32 - cellSize));
    Put32At(image, 0x28, static_cast<DWORD>(image.size() - 4096));
    FixChecksum(image);
    return static_cast<DWORD>(binStart + 32 - 4096);
}

// An index cell ("lh", "li", "ri") of `count` entries all naming `target`.
std::vector<BYTE> IndexOf(const char* sig, size_t count, DWORD target) {
    size_t stride = sig[1] == 'h' || sig[1] == 'f' ? 8 : 4;
    std::vector<BYTE> cell(4 + stride * count, 0);
    memcpy(cell.data(), sig, 2);
    cell[2] = static_cast<BYTE>(count);
    cell[3] = static_cast<BYTE>(count >> 8);
    for (size_t i = 0; i < count; ++i) Put32At(cell, 4 + stride * i, target);
    return cell;
}

// Hives a user can hand to RegLoadKeyW to exhaust memory or time: each must be refused with
// ERROR_BADDB before the reader allocates more than the file could hold or loops on a cycle.
TEST(HiveCodec, HostileHivesAreRefusedInBoundedMemory) {
    auto root = MakeKey(u"Root", kT0);
    auto& child = AddKey(*root, u"Child", kT0);
    child.Values().push_back({u"small", 3, Pattern(40)});
    child.Values().push_back({u"big", 3, Pattern(40000)});
    // Data that looks like a vk cell, to be named by an offset into the middle of its cell.
    std::vector<BYTE> fake(64, 0);
    Put32At(fake, 0, static_cast<DWORD>(-32));
    memcpy(&fake[4], "vk", 2);
    Put32At(fake, 8, 0x80000004);
    child.Values().push_back({u"fake", 3, fake});
    auto& many = AddKey(*root, u"Many", kT0);
    for (int i = 0; i < 1100; ++i)
        AddKey(many, u"K" + std::u16string(1, u'A' + i % 26) + Utf8ToUtf16(std::to_string(i)), kT0);
    const auto good = Serialize(*root);
    const size_t rootCell = 4096 + 32;
    auto rel = [](size_t filePos) { return static_cast<DWORD>(filePos - 4096); };
    auto childCell = [&](const std::vector<BYTE>& h) { return FindCell(h, "nk", 1); };
    auto valueList = [&](const std::vector<BYTE>& h) {
        return 4096 + 4 + static_cast<size_t>(h[childCell(h) + 4 + 0x28]) +
               (h[childCell(h) + 4 + 0x29] << 8) + (h[childCell(h) + 4 + 0x2A] << 16);
    };

    struct Case {
        const char* what;
        std::function<void(std::vector<BYTE>&)> craft;
    } cases[] = {
        {"big value claims 2 GB over two segments",
         [&](auto& h) { Put32At(h, FindCell(h, "vk", 1) + 4 + 4, 0x7FFFFFF0); }},
        {"big value names one segment 64 times",
         [&](auto& h) {
             size_t db = FindCell(h, "db");
             DWORD list = h[db + 8] | (h[db + 9] << 8) | (h[db + 10] << 16);
             DWORD seg0 = h[4096 + list + 4] | (h[4096 + list + 5] << 8) | (h[4096 + list + 6] << 16);
             auto segs = IndexOf("xx", 64, seg0);
             DWORD bigList = AppendCell(h, std::vector<BYTE>(segs.begin() + 4, segs.end()));
             db = FindCell(h, "db");
             Put32At(h, db + 4 + 4, bigList);
             h[db + 4 + 2] = 64;
             Put32At(h, FindCell(h, "vk", 1) + 4 + 4, 64 * 16344);
         }},
        {"subkey count larger than the file could hold",
         [&](auto& h) { Put32At(h, FindCell(h, "nk", 2) + 4 + 0x14, 0xFFFFFFFF); }},
        {"ri naming one 500-entry leaf 65535 times",
         [&](auto& h) {
             size_t manyNk = FindCell(h, "nk", 2);
             DWORD leaf = rel(FindCell(h, "lh", 1));
             DWORD ri = AppendCell(h, IndexOf("ri", 65535, leaf));
             manyNk = FindCell(h, "nk", 2);
             Put32At(h, manyNk + 4 + 0x1C, ri);
             Put32At(h, manyNk + 4 + 0x14, 65535u * 500u);
         }},
        {"leaf naming one key 65535 times",
         [&](auto& h) {
             DWORD lh = AppendCell(h, IndexOf("lh", 65535, rel(childCell(h))));
             Put32At(h, rootCell + 4 + 0x1C, lh);
             Put32At(h, rootCell + 4 + 0x14, 65535);
         }},
        {"two keys share one value list",
         [&](auto& h) {
             size_t firstMany = FindCell(h, "nk", 3);
             Put32At(h, firstMany + 4 + 0x24, 2);
             Put32At(h, firstMany + 4 + 0x28, rel(valueList(h) - 4));
         }},
        {"value list names one value twice",
         [&](auto& h) {
             size_t list = valueList(h);
             Put32At(h, list + 4, h[list] | (h[list + 1] << 8) | (h[list + 2] << 16));
         }},
        {"offset into the middle of a data cell",
         [&](auto& h) {
             size_t vk = FindCell(h, "vk", 2);
             DWORD data = h[vk + 12] | (h[vk + 13] << 8) | (h[vk + 14] << 16);
             Put32At(h, valueList(h), data + 4);
         }},
        {"offset into the middle of a key cell",
         [&](auto& h) { Put32At(h, FindCell(h, "lh", 0) + 8, rel(childCell(h)) + 8); }},
        {"key is its own subkey",
         [&](auto& h) {
             size_t nk = childCell(h);
             DWORD li = AppendCell(h, IndexOf("li", 1, rel(nk)));
             nk = childCell(h);
             Put32At(h, nk + 4 + 0x14, 1);
             Put32At(h, nk + 4 + 0x1C, li);
         }},
        {"cell sizes do not tile the bin", [&](auto& h) { Put32At(h, rootCell, static_cast<DWORD>(-0x54)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = good;
        c.craft(image);
        ASSERT_NE(image, good);
        std::shared_ptr<KeyNode> out;
        EXPECT_EQ(ParseHive(image.data(), image.size(), out), ERROR_BADDB);
        EXPECT_EQ(out, nullptr);
    }
    // The untouched image still reads, with the fake vk bytes as plain data.
    std::shared_ptr<KeyNode> back;
    ASSERT_EQ(ParseHive(good.data(), good.size(), back), ERROR_SUCCESS);
    EXPECT_EQ(back->FindSubkey(u"Child")->FindValue(u"fake")->data, fake);
}

// The bytes regfexport dumps for the value `name` (hex columns 10..58 of each dump line).
std::vector<BYTE> RegfExportData(const std::string& listing, const std::string& name) {
    std::vector<BYTE> out;
    size_t at = listing.find("Value: ");
    for (; at != std::string::npos; at = listing.find("Value: ", at + 1)) {
        size_t eol = listing.find('\n', at);
        std::string line = listing.substr(at, eol - at);
        if (line.size() > name.size() &&
            line.compare(line.size() - name.size() - 1, std::string::npos, " " + name) == 0)
            break;
    }
    if (at == std::string::npos) return out;
    size_t data = listing.find("Data:\n", at);
    if (data == std::string::npos) return out;
    std::istringstream lines(listing.substr(data + 6));
    for (std::string line; std::getline(lines, line) && line.size() > 10 && line[8] == ':';) {
        std::istringstream hex(line.substr(10, 49));
        for (std::string byte; hex >> byte;) out.push_back(static_cast<BYTE>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

// Sizes at and around each big-data boundary: one byte short of a segment, exactly full, one
// and four bytes over, and the real values other readers read short before (a last segment
// cell allocated at its data size).
const size_t kBigSizes[] = {16343,         16344,     16345,         16348,         16349,
                            2 * 16344 - 1, 2 * 16344, 2 * 16344 + 1, 2 * 16344 + 4, 3 * 16344,
                            3 * 16344 + 3, 21428,     73315,         4 * 16344 + 1};

TEST(HiveCodec, BigValuesReadBackExactlyInOtherReaders) {
    auto root = MakeKey(u"Root", kT0);
    auto& key = AddKey(*root, u"Big", kT0);
    for (size_t size : kBigSizes)
        key.Values().push_back({u"v" + Utf8ToUtf16(std::to_string(size)), 3, Pattern(size)});
    auto image = Serialize(*root);
    ExpectWindowsLayout(image);
    // Every segment cell is allocated at full size, the last one included.
    size_t dbCells = 0;
    for (size_t pos; (pos = FindCell(image, "db", dbCells)) != 0; ++dbCells) {
        size_t n = image[pos + 6] | (image[pos + 7] << 8);
        DWORD list = image[pos + 8] | (image[pos + 9] << 8) | (image[pos + 10] << 16);
        for (size_t i = 0; i < n; ++i) {
            size_t at = 4096 + list + 4 + 4 * i;
            size_t seg = 4096 + (image[at] | (image[at + 1] << 8) | (image[at + 2] << 16));
            int32_t cell = static_cast<int32_t>(image[seg] | (image[seg + 1] << 8) | (image[seg + 2] << 16) |
                                                (static_cast<DWORD>(image[seg + 3]) << 24));
            EXPECT_EQ(-cell, static_cast<int32_t>(hive::kBigDataSegmentCell));
        }
    }
    EXPECT_EQ(dbCells,
              static_cast<size_t>(std::count_if(std::begin(kBigSizes), std::end(kBigSizes),
                                                [](size_t n) { return n > hive::kBigDataSegment; })));
    std::shared_ptr<KeyNode> back;
    ASSERT_EQ(ParseHive(image.data(), image.size(), back), ERROR_SUCCESS);
    for (const auto& v : key.Values()) EXPECT_EQ(back->FindSubkey(u"Big")->FindValue(v.name)->data, v.data);

    CTempDir dir;
    auto file = dir / "big.dat";
    WriteBytes(file, image);
    if (HaveHivex()) {
        for (size_t size : kBigSizes) {
            SCOPED_TRACE(size);
            auto out = dir / "value.bin";
            RunCommand("hivexget '" + file.string() + "' '\\Big' v" + std::to_string(size) + " > '" +
                       out.string() + "'");
            EXPECT_EQ(ReadBytes(out), Pattern(size));
        }
    }
    if (HaveRegfTools()) {
        std::string listing = RunCommand("regfexport '" + file.string() + "' 2>/dev/null");
        for (size_t size : kBigSizes) {
            SCOPED_TRACE(size);
            EXPECT_EQ(RegfExportData(listing, "v" + std::to_string(size)), Pattern(size));
        }
    }
}

// Two images one flush apart: the second adds keys, a big value, and drops a key.
struct FlushPair {
    std::vector<BYTE> before, after;
};

FlushPair TwoFlushes(bool grow) {
    auto root = MakeKey(u"Root", kT0);
    for (int i = 0; i < 300; ++i) AddKey(*root, u"Key" + Utf8ToUtf16(std::to_string(i)), kT0 + i);
    root->Values().push_back({u"big", 3, Pattern(grow ? 1000 : 90000)});
    FlushPair p;
    hive::WriteOptions options;
    options.sequence = 7;
    EXPECT_EQ(SerializeHive(*root, options, p.before), ERROR_SUCCESS);
    root->Subkeys().erase(FoldName(u"Key5"));
    root->Values()[0].data = Pattern(grow ? 90000 : 1000);
    AddKey(*root, u"Added", kT0).Values().push_back({u"x", 4, {1, 2, 3, 4}});
    options.sequence = 8;
    EXPECT_EQ(SerializeHive(*root, options, p.after), ERROR_SUCCESS);
    return p;
}

std::vector<BYTE> Bins(const std::vector<BYTE>& image) {
    return std::vector<BYTE>(image.begin() + 4096, image.end());
}

// A write cut short anywhere in the primary is finished from the log: the replayed image holds
// the new hive page for page, whether the hive grew or shrank.
TEST(HiveLog, ReplayFinishesAWriteCutShortAnywhere) {
    for (bool grow : {true, false}) {
        SCOPED_TRACE(grow ? "hive grows" : "hive shrinks");
        FlushPair p = TwoFlushes(grow);
        ASSERT_NE(p.before.size(), p.after.size());
        auto runs = hive::DiffPages(hive::DigestPages(p.before), hive::DigestPages(p.after));
        ASSERT_FALSE(runs.empty());
        auto log = hive::BuildLog(p.after, runs, 7);
        auto dirtyBase = hive::MarkWriteInProgress(p.after, 7);
        size_t pages = 0;
        for (const auto& r : runs) pages += r.size / 4096;
        // The primary after k of the changed pages reached it, base block already marked dirty.
        for (size_t written : {size_t{0}, size_t{1}, pages / 2, pages}) {
            SCOPED_TRACE(written);
            auto primary = p.before;
            std::copy(dirtyBase.begin(), dirtyBase.end(), primary.begin());
            size_t done = 0;
            for (const auto& r : runs)
                for (size_t off = r.offset; off < r.offset + r.size && done < written; off += 4096, ++done) {
                    primary.resize(std::max(primary.size(), 4096 + off + 4096));
                    std::copy_n(p.after.begin() + static_cast<ptrdiff_t>(4096 + off), 4096,
                                primary.begin() + static_cast<ptrdiff_t>(4096 + off));
                }
            ASSERT_TRUE(hive::NeedsRecovery(primary));
            size_t applied = 0;
            ASSERT_EQ(hive::ReplayLogs(primary, {}, log, &applied), ERROR_SUCCESS);
            EXPECT_EQ(applied, 1u);
            EXPECT_FALSE(hive::NeedsRecovery(primary));
            EXPECT_EQ(Bins(primary), Bins(p.after));
            std::shared_ptr<KeyNode> a, b;
            ASSERT_EQ(ParseHive(primary.data(), primary.size(), a), ERROR_SUCCESS);
            ASSERT_EQ(ParseHive(p.after.data(), p.after.size(), b), ERROR_SUCCESS);
            ExpectSameTree(*a, *b);
        }
    }
}

// Logs that must not be applied: damaged, stale, or belonging to another write. The primary is
// then taken as it is, which for a crash before the log was complete is the old hive.
TEST(HiveLog, DamagedOrStaleEntriesAreNotApplied) {
    FlushPair p = TwoFlushes(true);
    auto runs = hive::DiffPages(hive::DigestPages(p.before), hive::DigestPages(p.after));
    const auto good = hive::BuildLog(p.after, runs, 7);
    struct Case {
        const char* what;
        std::function<void(std::vector<BYTE>&)> damage;
        size_t applied;
    } cases[] = {
        {"intact", [](auto&) {}, 1},
        {"a page byte flipped", [](auto& l) { l[l.size() - 100] ^= 1; }, 0},
        {"entry header changed", [](auto& l) { l[512 + 20] ^= 1; }, 0},
        {"cut short", [](auto& l) { l.resize(l.size() - 512); }, 0},
        {"older than the primary's last write", [&](auto& l) { l = hive::BuildLog(p.after, runs, 6); }, 0},
        {"log base block damaged", [](auto& l) { l[0x30] ^= 1; }, 0},
        {"entry claims a 2 GB hive, hashes made right",
         [](auto& l) {
             Put32At(l, 512 + 16, 0x7FFFF000);
             DWORD size = l[516] | (l[517] << 8) | (l[518] << 16);
             ULONGLONG h1 = hive::Marvin64(&l[552], size - 40, hive::kLogHashSeed);
             for (int i = 0; i < 8; ++i) l[536 + i] = static_cast<BYTE>(h1 >> (8 * i));
             ULONGLONG h2 = hive::Marvin64(&l[512], 32, hive::kLogHashSeed);
             for (int i = 0; i < 8; ++i) l[544 + i] = static_cast<BYTE>(h2 >> (8 * i));
         },
         0},
        {"empty", [](auto& l) { l.clear(); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = good;
        c.damage(log);
        auto primary = p.before;
        auto dirtyBase = hive::MarkWriteInProgress(p.after, 7);
        std::copy(dirtyBase.begin(), dirtyBase.end(), primary.begin());
        size_t applied = 9;
        ASSERT_EQ(hive::ReplayLogs(primary, log, {}, &applied), ERROR_SUCCESS);
        EXPECT_EQ(applied, c.applied);
        EXPECT_EQ(Bins(primary), Bins(c.applied ? p.after : p.before));
    }
}

// Entries older than the primary's last write are never replayed, but one damaged still ends
// its log: an entry behind it is not applied. One damaged behind the last entry that applies
// changes nothing.
TEST(HiveLog, ADamagedOlderEntryEndsItsLog) {
    FlushPair p = TwoFlushes(true);
    auto runs = hive::DiffPages(hive::DigestPages(p.before), hive::DigestPages(p.after));
    const auto older = hive::BuildLog(p.after, runs, 6), newer = hive::BuildLog(p.after, runs, 7);
    auto flipPage = [](std::vector<BYTE>& l) { l[l.size() - 100] ^= 1; };
    auto join = [](std::vector<BYTE> first, const std::vector<BYTE>& second) {
        first.insert(first.end(), second.begin() + 512, second.end());
        return first;
    };
    auto damagedOlder = older;
    flipPage(damagedOlder);
    struct Case {
        const char* what;
        std::vector<BYTE> log;
        size_t applied;
    } cases[] = {
        {"older intact, then the newer", join(older, newer), 1},
        {"older damaged, then the newer", join(damagedOlder, newer), 0},
        {"the newer, then older damaged", join(newer, damagedOlder), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto primary = p.before;
        auto dirtyBase = hive::MarkWriteInProgress(p.after, 7);
        std::copy(dirtyBase.begin(), dirtyBase.end(), primary.begin());
        size_t applied = 9;
        ASSERT_EQ(hive::ReplayLogs(primary, c.log, {}, &applied), ERROR_SUCCESS);
        EXPECT_EQ(applied, c.applied);
        EXPECT_EQ(Bins(primary), Bins(c.applied ? p.after : p.before));
    }
}

size_t CountKeys(const KeyNode& k, size_t* values) {
    size_t n = 1;
    *values += k.Values().size();
    for (const auto& [folded, child] : k.Subkeys()) n += CountKeys(*child, values);
    return n;
}

// A shared hive fixture, unpacked into `dir`.
std::vector<BYTE> HiveFixture(const CTempDir& dir, const std::string& name) {
    auto out = dir / name;
    auto src = SharedDir() / "fixtures" / "hives" / (name + ".xz");
    RunCommand("xz -dc '" + src.string() + "' > '" + out.string() + "'");
    return ReadBytes(out);
}

// The real dirty hive's entries rewrite the same pages again and again: the target is told each
// page they carry once, in sorted runs of adjacent pages, and every page the replay changes is
// among them.
TEST(HiveLog, ReplayTellsItsTargetEachCarriedPageOnce) {
    CTempDir dir;
    const auto primary = HiveFixture(dir, "transactions_NTUSER.DAT");
    const auto log1 = HiveFixture(dir, "transactions_NTUSER.DAT.LOG1");
    const auto log2 = HiveFixture(dir, "transactions_NTUSER.DAT.LOG2");
    ASSERT_TRUE(hive::NeedsRecovery(primary));
    std::vector<BYTE> image;
    std::vector<hive::DirtyRun> carried;
    hive::ReplayResult result;
    ASSERT_EQ(hive::ReplayLogs(primary.data(), primary.size(), {log1.data(), log1.size()},
                               {log2.data(), log2.size()},
                               [&](size_t room, const std::vector<hive::DirtyRun>& runs) {
                                   carried = runs;
                                   image.assign(primary.begin(), primary.end());
                                   image.resize(room, 0);
                                   return image.data();
                               },
                               result),
              ERROR_SUCCESS);
    ASSERT_GT(result.applied, 1u);
    ASSERT_FALSE(result.changed.empty());
    for (size_t i = 0; i < carried.size(); ++i) {
        EXPECT_TRUE(carried[i].size > 0 && carried[i].offset % 4096 == 0 && carried[i].size % 4096 == 0);
        if (i > 0) {
            EXPECT_GT(carried[i].offset, carried[i - 1].offset + carried[i - 1].size) << i;
        }
    }
    auto isCarried = [&](size_t page) {
        for (const auto& r : carried)
            if (page >= r.offset && page < size_t{r.offset} + r.size) return true;
        return false;
    };
    for (const auto& r : result.changed)
        for (size_t page = r.offset; page < size_t{r.offset} + r.size; page += 4096) {
            EXPECT_TRUE(isCarried(page)) << "page at " << page << " changed but not carried";
        }
}

// A replay that only points at the pages it changes (where they lie in the logs) reads as the
// one written out page by page, and writes nothing into the primary's bytes until settled; once
// settled the bytes are that written image. The cases: the real dirty hive (entries rewriting
// the same pages), a hive that shrinks (bins of several pages laid out anew) and one page changed
// in a bin of four, whose value's data runs across it: in its middle (the cell must be read whole
// from one copy, or the value reads pages of the stale primary), or as its last page (the cell's
// first page boundary lies in one piece, its second does not); a hive that grows is written
// instead (no pages pointed at).
TEST(HiveLog, ReplayPointingAtItsPagesReadsAsTheImageWritten) {
    CTempDir dir;
    struct Case {
        const char* what;
        std::vector<BYTE> primary, log1, log2;
        bool pointed;
    };
    std::vector<Case> cases;
    cases.push_back({"the real dirty hive", HiveFixture(dir, "transactions_NTUSER.DAT"),
                     HiveFixture(dir, "transactions_NTUSER.DAT.LOG1"), HiveFixture(dir, "transactions_NTUSER.DAT.LOG2"),
                     true});
    for (bool grow : {false, true}) {
        FlushPair p = TwoFlushes(grow);
        auto primary = p.before;
        const auto dirtyBase = hive::MarkWriteInProgress(p.after, 7);
        std::copy(dirtyBase.begin(), dirtyBase.end(), primary.begin());
        auto log = hive::BuildLog(p.after, hive::DiffPages(hive::DigestPages(p.before), hive::DigestPages(p.after)), 7);
        cases.push_back({grow ? "a hive that grows" : "a hive that shrinks", primary, log, {}, !grow});
    }
    for (const size_t into : {size_t{6000}, size_t{11996}}) {
        auto root = MakeKey(u"Root", kT0);
        const auto wide = Pattern(12000);  // one cell, in a bin of four pages
        root->Values().push_back({u"wide", 3, wide});
        hive::WriteOptions options;
        options.sequence = 7;
        std::vector<BYTE> before, after;
        ASSERT_EQ(SerializeHive(*root, options, before), ERROR_SUCCESS);
        const auto at = std::search(before.begin(), before.end(), wide.begin(), wide.end()) - before.begin();
        ASSERT_LT(static_cast<size_t>(at), before.size());
        const size_t flipped = static_cast<size_t>(at) + into;
        after = before;
        after[flipped] ^= 0xFF;
        auto pageOf = [](size_t offset) { return static_cast<DWORD>((offset - 4096) / 4096 * 4096); };
        const DWORD page = pageOf(flipped);
        ASSERT_NE(page, pageOf(static_cast<size_t>(at))) << "the value must start on another page";
        ASSERT_EQ(page == pageOf(static_cast<size_t>(at) + 11999), into > 6000) << "the value's last page, or not";
        auto primary = before;
        const auto dirtyBase = hive::MarkWriteInProgress(after, 7);
        std::copy(dirtyBase.begin(), dirtyBase.end(), primary.begin());
        cases.push_back({into > 6000 ? "a bin's page a value ends on" : "one page in the middle of a bin", primary,
                         hive::BuildLog(after, {{page, 4096}}, 7), {}, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = c.primary;
        ASSERT_EQ(hive::ReplayLogs(written, c.log1, c.log2), ERROR_SUCCESS);
        std::shared_ptr<KeyNode> want;
        ASSERT_EQ(ParseHive(written.data(), written.size(), want), ERROR_SUCCESS);

        hive::HiveBytes bytes = hive::HiveBytes::Copy(c.primary.data(), c.primary.size());
        auto overlay = std::make_shared<hive::HiveOverlay>();
        overlay->base = std::make_unique<BYTE[]>(4096);
        hive::HiveBytes grown;
        hive::ReplayResult result;
        ASSERT_EQ(hive::ReplayLogs(bytes.data.get(), bytes.size, {c.log1.data(), c.log1.size()},
                                   {c.log2.data(), c.log2.size()},
                                   [&](size_t room, const std::vector<hive::DirtyRun>&) {
                                       grown = hive::HiveBytes::Allocate(room);
                                       memcpy(grown.data.get(), c.primary.data(), c.primary.size());
                                       return grown.data.get();
                                   },
                                   result, &overlay->pages, overlay->base.get()),
                  ERROR_SUCCESS);
        EXPECT_EQ(result.size, written.size());
        ASSERT_EQ(!overlay->pages.empty(), c.pointed);
        ASSERT_EQ(grown.data == nullptr, c.pointed);
        if (c.pointed) {
            bytes.SetOverlay(overlay, result.size);
        } else {
            grown.size = result.size;
            bytes = std::move(grown);
        }
        std::shared_ptr<KeyNode> root;
        std::shared_ptr<const hive::CHiveImage> image;
        ASSERT_EQ(hive::LoadHiveImage(std::move(bytes), root, nullptr, &image), ERROR_SUCCESS);
        ExpectSameTree(*root, *want);
        EXPECT_EQ(image->HasOverlay(), c.pointed);
        if (c.pointed) {
            EXPECT_EQ(memcmp(image->Bytes().data.get(), c.primary.data(), written.size()), 0)
                << "the primary's bytes were written before the image was";
        }
        ASSERT_EQ(image->SettleOverlay(), ERROR_SUCCESS);
        EXPECT_FALSE(image->HasOverlay());
        EXPECT_EQ(memcmp(image->Bytes().data.get(), written.data(), written.size()), 0);
    }
}

// A log whose page breaks the tiling of a bin the replay leaves partly in the primary (a cell's
// size that is not whole words, too small, or reaching past the bin) is refused when read through
// the logs, as when written out, and nothing is read past the bin.
TEST(HiveLog, ReplayPointingAtABinThatDoesNotTileIsRefused) {
    auto root = MakeKey(u"Root", kT0);
    const auto wide = Pattern(12000);  // one cell, in a bin of four pages
    root->Values().push_back({u"wide", 3, wide});
    hive::WriteOptions options;
    options.sequence = 7;
    std::vector<BYTE> before;
    ASSERT_EQ(SerializeHive(*root, options, before), ERROR_SUCCESS);
    const size_t at = static_cast<size_t>(std::search(before.begin(), before.end(), wide.begin(), wide.end()) -
                                          before.begin());
    ASSERT_LT(at, before.size());
    const size_t sizeField = at - 4;  // the value's data cell
    for (const int32_t bad : {-12006, -4, -0x100000}) {
        SCOPED_TRACE(bad);
        auto after = before;
        memcpy(after.data() + sizeField, &bad, 4);
        const DWORD page = static_cast<DWORD>((sizeField - 4096) / 4096 * 4096);
        auto primary = before;
        const auto dirtyBase = hive::MarkWriteInProgress(after, 7);
        std::copy(dirtyBase.begin(), dirtyBase.end(), primary.begin());
        const auto log = hive::BuildLog(after, {{page, 4096}}, 7);

        auto written = primary;
        ASSERT_EQ(hive::ReplayLogs(written, log, {}), ERROR_SUCCESS);
        std::shared_ptr<KeyNode> parsed;
        EXPECT_EQ(ParseHive(written.data(), written.size(), parsed), ERROR_BADDB);

        hive::HiveBytes bytes = hive::HiveBytes::Copy(primary.data(), primary.size());
        auto overlay = std::make_shared<hive::HiveOverlay>();
        overlay->base = std::make_unique<BYTE[]>(4096);
        hive::ReplayResult result;
        ASSERT_EQ(hive::ReplayLogs(bytes.data.get(), bytes.size, {log.data(), log.size()}, {},
                                   [](size_t, const std::vector<hive::DirtyRun>&) -> BYTE* { return nullptr; },
                                   result, &overlay->pages, overlay->base.get()),
                  ERROR_SUCCESS);
        ASSERT_FALSE(overlay->pages.empty());
        bytes.SetOverlay(overlay, result.size);
        std::shared_ptr<KeyNode> loaded;
        EXPECT_EQ(hive::LoadHiveImage(std::move(bytes), loaded), ERROR_BADDB);
    }
}

// A hive Windows left dirty, with its two logs: the replay brings 515 keys and 576 values (as
// hivex and libregf count them in the hive replayed by hand), and what we write from the result
// reads the same in hivex.
TEST(HiveLog, RealDirtyHiveReplaysItsLogs) {
    CTempDir dir;
    auto fixture = [&](const std::string& name) { return HiveFixture(dir, name); };
    auto primary = fixture("transactions_NTUSER.DAT");
    auto log1 = fixture("transactions_NTUSER.DAT.LOG1"), log2 = fixture("transactions_NTUSER.DAT.LOG2");
    ASSERT_GT(primary.size(), 4096u);
    ASSERT_TRUE(hive::NeedsRecovery(primary));

    std::shared_ptr<KeyNode> stale, replayed;
    ASSERT_EQ(ParseHive(primary.data(), primary.size(), stale), ERROR_SUCCESS);
    size_t applied = 0;
    ASSERT_EQ(hive::ReplayLogs(primary, log1, log2, &applied), ERROR_SUCCESS);
    EXPECT_GT(applied, 1u);
    EXPECT_FALSE(hive::NeedsRecovery(primary));
    hive::HiveHeader header;
    ASSERT_EQ(ParseHive(primary.data(), primary.size(), replayed, &header), ERROR_SUCCESS);
    EXPECT_EQ(header.primarySequence, header.secondarySequence);
    size_t staleValues = 0, replayedValues = 0;
    size_t staleKeys = CountKeys(*stale, &staleValues), replayedKeys = CountKeys(*replayed, &replayedValues);
    EXPECT_EQ(replayedKeys - staleKeys, kReplayAddsKeys);
    EXPECT_EQ(replayedValues - staleValues, kReplayAddsValues);

    if (!HaveHivex()) GTEST_SKIP() << "hivex tools not installed";
    auto saved = dir / "saved.dat";
    WriteBytes(saved, Serialize(*replayed));
    HivexView theirs = ReadWithHivex(saved), ours = OurView(*replayed);
    EXPECT_EQ(theirs.names, ours.names);
    EXPECT_EQ(theirs.values, ours.values);
}

TEST(HiveCodec, RandomDamageToRealHiveNeverCrashes) {
    CTempDir dir;
    const auto good = ReadBytes(RealNtuserHive(dir));
    ASSERT_GT(good.size(), 8192u);
    std::mt19937 rng(1234);  // fixed seed: a failure replays
    size_t failures = 0;
    for (int round = 0; round < 300; ++round) {
        auto image = good;
        int flips = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < flips; ++i)
            image[4096 + rng() % (image.size() - 4096)] ^= static_cast<BYTE>(1 + rng() % 255);
        if (round % 10 == 0) image.resize(4096 + rng() % (image.size() - 4096));
        std::shared_ptr<KeyNode> out;
        DWORD rc = ParseHive(image.data(), image.size(), out);
        ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_BADDB) << rc;
        failures += rc == ERROR_BADDB;
    }
    EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace kav::registry
