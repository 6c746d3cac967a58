// Entries of a group's data file: every registry type through its Data text, a Value element, a
// saved and reloaded document and back to the same bytes; the text forms the file must refuse;
// the readers' tolerance of case and order; the writers' replacing and merging rules; and one
// object's entry through the user's holder, with a data file that is missing, corrupt or held.
#include <memory>

#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsStoreData.h"
#include "CpsEngine/CpsUserData.h"
#include "CpsEngine/tests/cps_user_fixture.h"
#include "SessionState/JitThreadInfo.h"

namespace {

using kav::testing::Narrow;

// Lets a unique_ptr own one COM reference. The deleter runs for non-null pointers only, so Release
// needs no check here.
struct ComReleaser {
    void operator()(IUnknown* p) const { p->Release(); }
};
template <class T>
using Com = std::unique_ptr<T, ComReleaser>;

Com<IXMLDOMDocument> NewDocument() {
    IXMLDOMDocument* p = nullptr;
    EXPECT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                           reinterpret_cast<void**>(&p))));
    return Com<IXMLDOMDocument>(p);
}

// S_OK is demanded rather than any success code, because loadXML reports text that does not parse
// with S_FALSE, which SUCCEEDED would let through.
Com<IXMLDOMDocument> Parse(const std::u16string& text) {
    auto doc = NewDocument();
    CCpsBstr xml(text.c_str());
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(doc->loadXML(xml.Get(), &ok), S_OK) << Narrow(text);
    return doc;
}

// The result owns a reference of its own. Tests often pass its raw pointer straight into a call,
// which works because the temporary lives until the full expression ends.
Com<IXMLDOMElement> DocElement(IXMLDOMDocument* pDoc) {
    IXMLDOMElement* p = nullptr;
    EXPECT_TRUE(SUCCEEDED(pDoc->get_documentElement(&p)));
    return Com<IXMLDOMElement>(p);
}

// The n-th element child of a node.
Com<IXMLDOMNode> Child(IXMLDOMNode* pNode, long n) {
    CCpsComRef<IXMLDOMNodeList> list;
    EXPECT_TRUE(SUCCEEDED(pNode->get_childNodes(list.Out())));
    long count = 0;
    list->get_length(&count);
    for (long i = 0; i < count; ++i) {
        IXMLDOMNode* p = nullptr;
        list->get_item(i, &p);
        DOMNodeType type = NODE_INVALID;
        p->get_nodeType(&type);
        // The counter goes down on elements only, since the right side of && is not evaluated for
        // other nodes. With n = 1 and the children Name, a comment and Type, Name takes n to 0,
        // the comment is passed over and Type is returned. The reference goes to the caller here,
        // while nodes passed over are released below.
        if (type == NODE_ELEMENT && n-- == 0) return Com<IXMLDOMNode>(p);
        p->Release();
    }
    return nullptr;
}

// Asks for child 0, 1, 2 and so on until Child returns nothing; the first index without an element
// is the count.
long ElementCount(IXMLDOMNode* pNode) {
    long n = 0;
    while (Child(pNode, n)) ++n;
    return n;
}

// Taking int lets the tables write 0xAB without a cast, which a list of narrower signed values
// would not allow; each number is cut to its low byte.
std::vector<BYTE> Bytes(std::initializer_list<int> list) {
    std::vector<BYTE> out;
    for (int b : list) out.push_back(static_cast<BYTE>(b));
    return out;
}

// Copies the code units in memory order and adds no terminator, so a row that stands for a
// registry string has to bring its own NUL.
std::vector<BYTE> Utf16(const std::u16string& text) {
    std::vector<BYTE> out(text.size() * 2);
    memcpy(out.data(), text.data(), out.size());
    return out;
}

// Runs through 0 to 255 and starts over: index 256 gives 0 again. HexOfCounting has to follow the
// same pattern.
std::vector<BYTE> Counting(size_t n) {
    std::vector<BYTE> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(i);
    return out;
}

struct TypeCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char* label;
    DWORD type;
    std::vector<BYTE> bytes;
    const char* word;
    std::string data;  // the Data text; "" for any text checked by length only
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside TypeCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << c.label;
}

// Builds the expected text without the code under test. A comma goes before each pair but the
// first, so n = 3 gives "00,01,02"; for i = 0xAB the two digits are index 10 and 11, "ab". The
// mask wraps i as the cast in Counting does.
std::string HexOfCounting(size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ",";
        out += digits[(i & 0xFF) >> 4];
        out += digits[i & 0xF];
    }
    return out;
}

// Registry strings carry their NUL in the bytes, and Data leaves it out. Integers are
// little-endian bytes there and unsigned decimal text here, so 0, 0, 0, 0x80 reads 2147483648. A
// multi-string is written as the hex of its UTF-16 bytes; its literal gives the length 6
// explicitly, because the constructor would otherwise stop at the first NUL.
const TypeCase kTypes[] = {
    {"NoneEmpty", REG_NONE, {}, "None", ""},
    {"NoneOneZero", REG_NONE, Bytes({0}), "None", "00"},
    {"BinaryTwo", REG_BINARY, Bytes({0x01, 0xAB}), "Binary", "01,ab"},
    {"BinaryOne", REG_BINARY, Bytes({0xFF}), "Binary", "ff"},
    {"BinaryEvery", REG_BINARY, Counting(256), "Binary", HexOfCounting(256)},
    {"BinaryLarge", REG_BINARY, Counting(64 * 1024), "Binary", HexOfCounting(64 * 1024)},
    {"StringEmpty", REG_SZ, Utf16(std::u16string(1, u'\0')), "String", ""},
    {"StringPath", REG_SZ, Utf16(std::u16string(u"C:\\Tools\\a b.exe") + u'\0'), "String", "C:\\Tools\\a b.exe"},
    // Whitespace-only text is dropped by a reader unless the element says to keep it.
    {"StringBlank", REG_SZ, Utf16(std::u16string(u"  ") + u'\0'), "String", "  "},
    {"StringLines", REG_SZ, Utf16(std::u16string(u"a\r\nb\rc\n") + u'\0'), "String", "a\r\nb\rc\n"},
    {"StringTab", REG_SZ, Utf16(std::u16string(u"\t") + u'\0'), "String", "\t"},
    {"StringMarkup", REG_SZ, Utf16(std::u16string(u"<a href=\"x\">&amp;</a>") + u'\0'), "String",
     "<a href=\"x\">&amp;</a>"},
    {"StringWide", REG_SZ, Utf16(std::u16string(u"Gr\u00FC\u00DFe \u2713 \U0001F600") + u'\0'), "String",
     "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80"},
    {"ExpandableString", REG_EXPAND_SZ, Utf16(std::u16string(u"%SystemRoot%\\x") + u'\0'), "ExpandableString",
     "%SystemRoot%\\x"},
    {"IntegerZero", REG_DWORD, Bytes({0, 0, 0, 0}), "Integer", "0"},
    {"IntegerHighBit", REG_DWORD, Bytes({0, 0, 0, 0x80}), "Integer", "2147483648"},
    {"IntegerMax", REG_DWORD, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), "Integer", "4294967295"},
    {"LargeIntegerZero", REG_QWORD, Bytes({0, 0, 0, 0, 0, 0, 0, 0}), "LargeInteger", "0"},
    {"LargeIntegerAbove32", REG_QWORD, Bytes({0, 0, 0, 0, 1, 0, 0, 0}), "LargeInteger", "4294967296"},
    {"LargeIntegerMax", REG_QWORD, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "LargeInteger",
     "18446744073709551615"},
    {"MultilineString", REG_MULTI_SZ, Utf16(std::u16string(u"a\0bc\0\0", 6)), "MultilineString",
     "61,00,00,00,62,00,63,00,00,00,00,00"},
    {"MultilineEmpty", REG_MULTI_SZ, Bytes({0, 0}), "MultilineString", "00,00"},
};

class StoreDataTypeTest : public CpsTest, public ::testing::WithParamInterface<TypeCase> {};

// Registry data to a Value element of a saved file, and from the reloaded file back to the same
// type and bytes.
TEST_P(StoreDataTypeTest, RoundTripsByteForByte) {
    const TypeCase& c = GetParam();
    CCPSStoreDataValue value;
    value.m_sName = TEXT("V");
    // The NoneEmpty row passes a null pointer with length 0, so the conversion must take null for
    // empty data.
    ASSERT_EQ(CpsStoreValueFromRegistry(c.type, c.bytes.empty() ? nullptr : c.bytes.data(),
                                        static_cast<DWORD>(c.bytes.size()), &value),
              0u);
    // The stored form is checked by itself, as two conversions that err in opposite ways would
    // still give back the same bytes.
    EXPECT_EQ(Narrow(value.m_sData.GetString()), c.data);
    EXPECT_EQ(Narrow(CpsTypeWordOf(value.m_nType)), c.word);

    // The value goes through a file on purpose: lost blanks or changed line ends show only once
    // the text has been written out and parsed again.
    auto doc = Parse(u"<Group><Object Guid=\"{O}\"/></Group>");
    auto object = Child(DocElement(doc.get()).get(), 0);
    ASSERT_EQ(CCPSPlatform::SetValueData(doc.get(), object.get(), &value), 0u);
    VARIANT path;
    VariantInit(&path);
    path.vt = VT_BSTR;
    path.bstrVal = SysAllocString(TEXT("C:\\Data.xml"));
    ASSERT_EQ(doc->save(path), S_OK);

    // A second document, so that nothing can be served from the memory of the first. The same path
    // variant is used for saving and loading, and VariantClear then frees its string.
    auto reloaded = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(reloaded->load(path, &ok), S_OK);
    VariantClear(&path);
    // The inner call gets the Object below the root, the outer one the Value below that Object.
    auto element = Child(Child(DocElement(reloaded.get()).get(), 0).get(), 0);
    ASSERT_TRUE(element);
    CCPSStoreDataValue* pRead = nullptr;
    ASSERT_EQ(CCPSPlatform::GetValueData(element.get(), &pRead), 0u);
    // GetValueData hands out an object the caller has to delete, so it is wrapped at once.
    std::unique_ptr<CCPSStoreDataValue> read(pRead);
    EXPECT_EQ(read->m_sName, value.m_sName);
    EXPECT_EQ(read->m_sData, value.m_sData);

    DWORD type = 0;
    std::vector<BYTE> bytes;
    ASSERT_EQ(CpsStoreValueToRegistry(*read, &type, &bytes), 0u);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytes, c.bytes);
}

// Names each case after its label instead of its row number, so a failing type can be read from
// the test's name.
INSTANTIATE_TEST_SUITE_P(Types, StoreDataTypeTest, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.label); });

struct BadCase {
    const char* word;
    const char* data;
};

// Hex data is pairs of exactly two digits with single commas between them: no prefix, blank, other
// separator or comma at the end. Integers are decimal digits alone and must fit their type;
// 4294967296 and 18446744073709551616 are each one above the largest value.
const BadCase kBadData[] = {
    {"Binary", "0x01"},  {"Binary", "01,a"},     {"Binary", "01;ab"},  {"Binary", "1,ab"},
    {"Binary", "zz"},    {"Binary", "01,ab,"},   {"None", " 01"},      {"MultilineString", "00,0g"},
    {"Integer", "-1"},   {"Integer", "4294967296"}, {"Integer", " 1"}, {"Integer", "1a"},
    {"Integer", ""},     {"Integer", "+1"},      {"LargeInteger", "18446744073709551616"},
    {"LargeInteger", "1.5"},
    // Words the file has but no handler carries, and words it does not have.
    {"Float", "1.5"},    {"Path", "C:\\x"},      {"string", "x"},      {"DWORD", "1"},
};

class StoreDataBadTest : public CpsTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(StoreDataBadTest, RefusedWithInvalidData) {
    CCPSStoreDataValue value;
    value.m_sName = TEXT("Bad");
    // A word such as "string" turns into the code 9999 here without an error, so the refusal under
    // test comes from the conversion and not from this lookup.
    value.m_nType = CpsTypeCodeOf(CString(kav::testing::Wide(GetParam().word).c_str()));
    value.m_sData = CString(kav::testing::Wide(GetParam().data).c_str());
    // Both outputs start with values no conversion would give here, which shows that a refused
    // value leaves them untouched.
    DWORD type = 77;
    std::vector<BYTE> bytes = Bytes({9});
    EXPECT_EQ(CpsStoreValueToRegistry(value, &type, &bytes), DWORD(ERROR_INVALID_DATA));
    EXPECT_EQ(type, 77u);
    EXPECT_EQ(bytes, Bytes({9}));
    EXPECT_TRUE(Logged("CpsStoreValueToRegistry: Value <Bad> of type <"));
}

// Without a name function the cases are numbered by row, so a row added in the middle shifts the
// names of those after it.
INSTANTIATE_TEST_SUITE_P(Data, StoreDataBadTest, ::testing::ValuesIn(kBadData));

TEST(StoreDataWords, ExactWordsOnly) {
    EXPECT_EQ(CpsTypeCodeOf(TEXT("String")), 1);
    EXPECT_EQ(CpsTypeCodeOf(TEXT("string")), 9999);
    EXPECT_EQ(CpsTypeCodeOf(TEXT("LargeInteger")), 11);
    EXPECT_EQ(CpsTypeCodeOf(TEXT("")), 9999);
    EXPECT_EQ(CpsTypeWordOf(8), nullptr);
    // 9999 is the answer for an unknown word and has no word itself, so a value read with an
    // unknown type cannot be written back.
    EXPECT_EQ(CpsTypeWordOf(9999), nullptr);
}

// Registry types the file has no word for are not carried.
TEST(StoreDataWords, RegistryTypesOutsideTheTableRefused) {
    const BYTE four[4] = {};
    // Four bytes would be the right length for a big-endian DWORD, so that refusal is about the
    // type. 12 lies just above REG_QWORD, which is 11.
    for (DWORD type : {DWORD(REG_DWORD_BIG_ENDIAN), DWORD(REG_LINK), DWORD(REG_RESOURCE_LIST), DWORD(12)}) {
        CCPSStoreDataValue value;
        EXPECT_EQ(CpsStoreValueFromRegistry(type, four, 4, &value), DWORD(ERROR_NOT_SUPPORTED)) << type;
    }
    CCPSStoreDataValue value;
    // A known type with the wrong length gives another error than an unknown type: a DWORD needs
    // exactly four bytes and a QWORD eight.
    EXPECT_EQ(CpsStoreValueFromRegistry(REG_DWORD, four, 3, &value), DWORD(ERROR_INVALID_DATA));
    EXPECT_EQ(CpsStoreValueFromRegistry(REG_QWORD, four, 4, &value), DWORD(ERROR_INVALID_DATA));
}

class StoreDataElementTest : public CpsTest {};

TEST_F(StoreDataElementTest, ValueNamesAnyCaseDeleteAnywhere) {
    // Element names match in any case and order, comments and unknown elements are passed over,
    // and the mere presence of an empty delete element sets the mark.
    auto doc = Parse(u"<VALUE><delete/><DATA>5</DATA><!-- c --><type>Integer</type><Extra>x</Extra>"
                     u"<NAME>Size</NAME></VALUE>");
    CCPSStoreDataValue* p = nullptr;
    ASSERT_EQ(CCPSPlatform::GetValueData(DocElement(doc.get()).get(), &p), 0u);
    std::unique_ptr<CCPSStoreDataValue> value(p);
    EXPECT_EQ(Narrow(value->m_sName.GetString()), "Size");
    EXPECT_EQ(Narrow(value->m_sData.GetString()), "5");
    EXPECT_EQ(value->m_nType, 4);
    EXPECT_EQ(value->m_nDelete, 1u);

    // The word is exact: a lower-case word reads as unknown, and a missing one is refused.
    doc = Parse(u"<Value><Name/><Type>string</Type></Value>");
    ASSERT_EQ(CCPSPlatform::GetValueData(DocElement(doc.get()).get(), &p), 0u);
    // The first object was still owned by value while p was overwritten; reset deletes it and
    // takes over the second.
    value.reset(p);
    EXPECT_EQ(value->m_nType, 9999);
    EXPECT_TRUE(value->m_sName.IsEmpty());
    doc = Parse(u"<Value><Name>x</Name><Data>1</Data><Type></Type></Value>");
    // An empty Type element counts as no type at all. The failed call sets p to null, so the
    // pointer of the earlier read, which value still owns, cannot be taken for a new result.
    EXPECT_EQ(CCPSPlatform::GetValueData(DocElement(doc.get()).get(), &p), DWORD(ERROR_INVALID_DATA));
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(Logged("CCPSPlatform::GetValueData: Invalid data, at least Type has to be specified!"));
    EXPECT_EQ(CCPSPlatform::GetValueData(DocElement(doc.get()).get(), nullptr), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(StoreDataElementTest, KeysReadInAnyOrderAndNeedAName) {
    // The sub-key and the value stand before the key's own name, so the reader cannot depend on
    // meeting Name first.
    auto doc = Parse(u"<Key><Key><Name>Sub</Name><Value><Name>b</Name><Type>String</Type></Value></Key>"
                     u"<Value><Name>a</Name><Data>1</Data><Type>Integer</Type></Value><Name>Top</Name><DELETE/></Key>");
    CCPSStoreDataKey* p = nullptr;
    ASSERT_EQ(CCPSPlatform::GetKeyData(DocElement(doc.get()).get(), &p), 0u);
    std::unique_ptr<CCPSStoreDataKey> key(p);
    EXPECT_EQ(Narrow(key->m_sName.GetString()), "Top");
    EXPECT_EQ(key->m_nDelete, 1u);
    ASSERT_EQ(key->m_lValues.GetCount(), 1);
    ASSERT_EQ(key->m_lSubKeys.GetCount(), 1);
    EXPECT_EQ(Narrow(key->m_lSubKeys.GetHead()->m_sName.GetString()), "Sub");
    EXPECT_EQ(key->m_lSubKeys.GetHead()->m_lValues.GetCount(), 1);

    // A fault at any depth fails the whole tree, and no partly filled key is handed out. The third
    // row has a good name on top but an empty one in its sub-key, and the last has good names but
    // a value without a type.
    for (const char16_t* bad : {u"<Key><Name></Name></Key>", u"<Key><Value><Name>a</Name></Value></Key>",
                                u"<Key><Name>T</Name><Key><Name/></Key></Key>",
                                u"<Key><Name>T</Name><Value><Name>a</Name></Value></Key>"}) {
        doc = Parse(bad);
        EXPECT_NE(CCPSPlatform::GetKeyData(DocElement(doc.get()).get(), &p), 0u) << Narrow(bad);
        EXPECT_EQ(p, nullptr);
    }
}

// The caller gets the object to own, in a unique_ptr or in a key's list. The data is read as a C
// string, so text behind a NUL is lost.
CCPSStoreDataValue* NewValue(const char16_t* name, int type, const char16_t* data) {
    auto* p = new CCPSStoreDataValue;
    p->m_sName = name;
    p->m_nType = type;
    p->m_sData = data;
    return p;
}

TEST_F(StoreDataElementTest, ValueReplacesItsNameAnyCase) {
    auto doc = Parse(u"<Object><Value><Name>Size</Name><Data>1</Data><Type>Integer</Type></Value>"
                     u"<Value><Name>Other</Name><Data>2</Data><Type>Integer</Type></Value></Object>");
    auto object = DocElement(doc.get());
    std::unique_ptr<CCPSStoreDataValue> value(NewValue(u"SIZE", CPS_VALUE_INTEGER, u"3"));
    ASSERT_EQ(CCPSPlatform::SetValueData(doc.get(), object.get(), value.get()), 0u);
    EXPECT_EQ(ElementCount(object.get()), 2);
    CString sText;
    // The new value took the place of Size by name but stands last, after Other, as the old
    // element went and the new one was added at the end. The node's text joins Name, Data and Type
    // in that order.
    CpsNodeText(Child(object.get(), 1).get(), &sText);
    EXPECT_EQ(Narrow(sText.GetString()), "SIZE3Integer");

    // Text XML cannot carry would make the whole file unparsable: refused, nothing changes.
    for (const std::u16string& text : {std::u16string(u"a\x01b"), std::u16string(u"\0", 1), std::u16string(u"\xD800x"),
                                       std::u16string(u"\xFFFF")}) {
        value.reset(NewValue(u"Other", CPS_VALUE_STRING, text.c_str()));
        // NewValue stops at the first NUL and would turn the text of a single NUL into an empty
        // one, which is allowed. The form with a length keeps every character.
        value->m_sData = CString(text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(CCPSPlatform::SetValueData(doc.get(), object.get(), value.get()), DWORD(ERROR_INVALID_DATA));
        EXPECT_EQ(ElementCount(object.get()), 2);
    }
    EXPECT_TRUE(Logged("CCPSPlatform::SetValueData: Value <Other> holds characters a data file cannot carry!"));

    // A type without a word is refused before anything changes.
    value.reset(NewValue(u"Other", 9999, u"x"));
    // The refusal has to come before the stored value of that name is removed, or a failed write
    // would lose Other; the count of 2 shows it is still there.
    EXPECT_EQ(CCPSPlatform::SetValueData(doc.get(), object.get(), value.get()), DWORD(ERROR_INVALID_DATA));
    EXPECT_EQ(ElementCount(object.get()), 2);
    EXPECT_TRUE(Logged("CCPSPlatform::SetValueData: Unknown value type!"));
    EXPECT_EQ(CCPSPlatform::SetValueData(doc.get(), nullptr, value.get()), DWORD(ERROR_INVALID_DATA));
    EXPECT_TRUE(Logged("CCPSPlatform::SetValueData: Input node pointer is NULL!"));
}

// A merging write reuses the stored key and keeps the values the new key does not carry; a key
// whose tree holds a type without a word changes nothing.
TEST_F(StoreDataElementTest, MergedKeyKeepsWhatItHad) {
    auto doc = Parse(u"<Object><Key><Name>Old</Name><Value><Name>kept</Name><Data>1</Data><Type>Integer</Type></Value>"
                     u"<Value><Name>a</Name><Data>1</Data><Type>Integer</Type></Value></Key></Object>");
    auto object = DocElement(doc.get());
    CCPSStoreDataKey key;
    key.m_sName = TEXT("New");
    // Differs from the stored name only in case, so it has to replace that value and not stand
    // beside it.
    key.m_lValues.AddTail(NewValue(u"A", CPS_VALUE_INTEGER, u"2"));
    // The plain pointer stays in use after the list has taken the sub-key, because a bad value is
    // added to it further down.
    auto* pSub = new CCPSStoreDataKey;
    pSub->m_sName = TEXT("Sub");
    key.m_lSubKeys.AddTail(pSub);
    // With TRUE the key already in the object is reused whatever it is called: Old takes the name
    // New, and no second Key element appears.
    ASSERT_EQ(CCPSPlatform::SetKeyData(doc.get(), object.get(), &key, TRUE), 0u);
    ASSERT_EQ(ElementCount(object.get()), 1);
    CCPSStoreDataKey* p = nullptr;
    ASSERT_EQ(CCPSPlatform::GetKeyData(Child(object.get(), 0).get(), &p), 0u);
    std::unique_ptr<CCPSStoreDataKey> read(p);
    EXPECT_EQ(Narrow(read->m_sName.GetString()), "New");
    ASSERT_EQ(read->m_lValues.GetCount(), 2);
    // A replaced value moves to the end, so the untouched one is now first and A, with its new
    // data 2, is last.
    EXPECT_EQ(Narrow(read->m_lValues.GetHead()->m_sName.GetString()), "kept");
    EXPECT_EQ(Narrow(read->m_lValues.GetTail()->m_sData.GetString()), "2");
    EXPECT_EQ(read->m_lSubKeys.GetCount(), 1);

    // The same key again without reuse-first: found by its name, the sub-key merged by name.
    ASSERT_EQ(CCPSPlatform::SetKeyData(doc.get(), object.get(), &key, FALSE), 0u);
    EXPECT_EQ(ElementCount(object.get()), 1);
    EXPECT_EQ(ElementCount(Child(object.get(), 0).get()), 4);  // Name, two Values, one Key

    // The bad value sits in the sub-key, one level below the key being written. The whole tree
    // therefore has to be checked before the first change, and the element count afterwards is the
    // same 4.
    pSub->m_lValues.AddTail(NewValue(u"bad", 9999, u""));
    EXPECT_EQ(CCPSPlatform::SetKeyData(doc.get(), object.get(), &key, FALSE), DWORD(ERROR_INVALID_DATA));
    EXPECT_EQ(ElementCount(Child(object.get(), 0).get()), 4);
}


// One group of objects {A}..{G} with test handlers, and the user's state over a store folder.
class ObjectEntryTest : public CpsUserTest {
protected:
    // Serves both as the group's identifier and as the name of its folder in the store, see
    // GroupFolder.
    static constexpr const char16_t* kGroupGUID = u"{6B0E5C1A-0002-4000-8000-000000000002}";

    void SetUp() override {
        CpsUserTest::SetUp();
        ASSERT_EQ(m_pUser->Init(m_hToken), 0u);
        ASSERT_EQ(m_pUser->GetFolder(), CString(kStore));
        m_pGroup = std::make_unique<CCPSCompartment>(TEXT("Group"), kGroupGUID, TEXT("C:\\Defs\\a.xml"));
        // The order matters: Handler turns a letter into an index, so these have to run from A
        // without a gap.
        for (const char16_t* guid : {u"{A}", u"{B}", u"{C}", u"{D}", u"{E}", u"{F}", u"{G}"}) {
            auto* pObject = new CCPSObject(TEXT("Object"), guid, m_pGroup.get());
            ASSERT_EQ(m_pGroup->AddCPSObject(pObject), 0u);
            ASSERT_EQ(AddCurrentPlatformProperties(pObject, new CTestCpsHandler(CPS_TYPE_REGISTRY_KEY, pObject, TEXT("h"))), 0u);
            m_handlers.push_back(pObject->GetHandler());
        }
    }
    void TearDown() override {
        // Discard drops a modified document without saving it, so a test that ends early writes
        // nothing here. It comes before the group goes, since the entries were written through the
        // group's objects.
        m_pUser->GetStoreData().Discard();
        m_pGroup.reset();
        CpsUserTest::TearDown();
    }
    static CString GroupFolder() { return CString(kStore) + TEXT("\\") + kGroupGUID; }
    static CString DataFile() { return GroupFolder() + TEXT("\\Data.xml"); }
    static std::string FileText(const CString& sPath) {
        std::vector<BYTE> bytes = ReadWholeFile(sPath);
        return std::string(bytes.begin(), bytes.end());
    }
    // The letter's distance from 'A' is the index, so 'C' gives handler 2. Only A to G exist, and
    // there is no range check.
    CCPSPlatform* Handler(char guid) { return m_handlers[guid - 'A']; }
    DWORD Get(char guid, int kind, std::unique_ptr<CCPSStoreData>* pOut) {
        CCPSStoreData* p = nullptr;
        const DWORD rc = Handler(guid)->GetCPSStoreData(m_pUser, &p, kind);
        // Runs on failure as well: the caller's earlier entry is deleted and replaced by whatever
        // the call left in p, so an old result cannot be mistaken for a new one.
        pOut->reset(p);
        return rc;
    }
    // The data file's text after the held document is saved.
    std::string Saved() {
        // An unmodified document is not written again, so a second call in a row just reads the
        // same file.
        EXPECT_EQ(m_pUser->GetStoreData().SaveIfRequired(), 0u);
        return FileText(DataFile());
    }

    std::unique_ptr<CCPSCompartment> m_pGroup;
    // Plain pointers taken from the objects, in the order of their letters; they are not to be
    // used once the group has been reset.
    std::vector<CCPSPlatform*> m_handlers;
};

TEST_F(ObjectEntryTest, MissingFileGetsANewDocument) {
    std::unique_ptr<CCPSStoreData> entry;
    // Reading reports the missing file as such. Only the write that follows makes a document.
    EXPECT_EQ(Get('A', CPS_STORE_DATA_VALUE, &entry), DWORD(ERROR_FILE_NOT_FOUND));
    std::unique_ptr<CCPSStoreDataValue> value(NewValue(u"Size", CPS_VALUE_INTEGER, u"7"));
    // The test has made no group folder either, and a save into a missing folder fails, so the
    // write has to provide the folder too. The value itself is only in the held document until
    // Saved is called.
    ASSERT_EQ(Handler('A')->SetCPSStoreData(m_pUser, value.get(), FALSE), 0u);
    EXPECT_TRUE(m_pUser->GetStoreData().IsModified());
    const std::string text = Saved();
    EXPECT_NE(text.find("<Group>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Object Guid=\"{A}\">"), std::string::npos) << text;

    // Lets go of the held document, so the next read has to come from the file.
    m_pUser->GetStoreData().Unload();
    ASSERT_EQ(Get('A', CPS_STORE_DATA_VALUE, &entry), 0u);
    EXPECT_EQ(Narrow(static_cast<CCPSStoreDataValue*>(entry.get())->m_sData.GetString()), "7");
    // With the file there but no entry for the object, the error is ERROR_NOT_FOUND, not the
    // ERROR_FILE_NOT_FOUND from above.
    EXPECT_EQ(Get('B', CPS_STORE_DATA_VALUE, &entry), DWORD(ERROR_NOT_FOUND));
}

// A data file that does not parse is never replaced by a document of one object: the write
// fails and the file is kept aside whole; a file that cannot be read is left where it is.
TEST_F(ObjectEntryTest, CorruptFileKeptAsideAndWriteFails) {
    ASSERT_TRUE(CreateDirectoryW(GroupFolder(), nullptr));
    const char kCorrupt[] = "<Group><Object Guid=\"{A}\"><Value><Name>a</Name>";
    WriteTestFile(DataFile(), kCorrupt);
    std::unique_ptr<CCPSStoreDataValue> value(NewValue(u"Size", CPS_VALUE_INTEGER, u"7"));
    // The write is for {B} while the broken text speaks of {A}: a new document in its place would
    // lose the other object's data.
    EXPECT_EQ(Handler('B')->SetCPSStoreData(m_pUser, value.get(), FALSE), DWORD(ERROR_INVALID_DATA));
    EXPECT_EQ(m_pUser->GetStoreData().GetDocument(), nullptr);
    EXPECT_EQ(GetFileAttributesW(DataFile()), INVALID_FILE_ATTRIBUTES);

    WIN32_FIND_DATAW found{};
    // The end of the name is chosen when the file is moved, so it is looked up by pattern. A
    // second match would mean that more than one copy was put aside.
    HANDLE hFind = FindFirstFileW(DataFile() + TEXT(".corrupt-*"), &found);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FindNextFileW(hFind, &found));
    FindClose(hFind);
    const CString sAside = GroupFolder() + TEXT("\\") + found.cFileName;
    EXPECT_EQ(FileText(sAside), kCorrupt);
    EXPECT_TRUE(Logged("CCPSPlatform::SetCPSStoreData: Data file <" + Narrow(DataFile().GetString()) +
                       "> does not parse; kept aside as <" + Narrow(sAside.GetString()) + ">."));
    EXPECT_TRUE(Logged("CCPSPlatform::SetCPSStoreData: Failed to write CPS store data to data file <"));

    // Held open without sharing by another process: not corrupt, not moved.
    WriteTestFile(DataFile(), "<Group/>");
    // A share mode of 0 makes every further open fail, even one for reading, so the write cannot
    // find out what the file holds and must leave it alone.
    HANDLE h = CreateFileW(DataFile(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(Handler('B')->SetCPSStoreData(m_pUser, value.get(), FALSE), 0u);
    // Closed before the check, as the handle would shut out the test's own read too.
    CloseHandle(h);
    EXPECT_EQ(FileText(DataFile()), "<Group/>");
}

struct ReadCase {
    char guid;
    int kind;
    DWORD rc;
    // A part of the message is enough, as the full text also holds the path of the file.
    const char* logged;  // "" for none
};

// One object's broken entry fails that object alone; the others stay readable.
TEST_F(ObjectEntryTest, BrokenEntriesFailTheirObjectAlone) {
    ASSERT_TRUE(CreateDirectoryW(GroupFolder(), nullptr));
    // One file holds all the faults, so each read has to get past the entries of the others: two
    // values in {A}, an object without a Guid, bad hex in {B}, {D} twice, an unknown type word in
    // {E} and nothing in {G}. {C} is whole, and {F} is whole but gets asked for as a key.
    WriteTestFile(DataFile(),
                  "<Group>"
                  "<Object Guid=\"{A}\"><Value><Name>a</Name><Type>String</Type></Value><Value><Name>b</Name><Type>String</Type></Value></Object>"
                  "<Object><Value><Name>orphan</Name><Type>String</Type></Value></Object>"
                  "<Object Guid=\"{B}\"><Value><Name>b</Name><Data>zz</Data><Type>Binary</Type></Value></Object>"
                  "<Object Guid=\"{C}\"><Value><Name>c</Name><Data>1</Data><Type>Integer</Type></Value></Object>"
                  "<Object Guid=\"{D}\"><Key><Name>k</Name></Key></Object>"
                  "<Object Guid=\"{D}\"><Key><Name>k2</Name></Key></Object>"
                  "<Object Guid=\"{E}\"><Value><Name>e</Name><Data>1</Data><Type>Foo</Type></Value></Object>"
                  "<Object Guid=\"{F}\"><Value><Name>f</Name><Type>String</Type></Value></Object>"
                  "<Object Guid=\"{G}\"/>"
                  "</Group>");
    // Objects are counted from 0 in the log, so the one without a Guid, second in the file, is #1;
    // it is reported and passed over, and {C} still reads. The empty {G} is refused with the same
    // message as {A}, which has two entries.
    const ReadCase cases[] = {
        {'A', CPS_STORE_DATA_VALUE, ERROR_INVALID_DATA, "has more than one child node!"},
        {'C', CPS_STORE_DATA_VALUE, 0, "GUID attribute of object #1 in data file <"},
        {'D', CPS_STORE_DATA_KEY, ERROR_INVALID_DATA, "Object <{D}> is in data file <"},
        {'F', CPS_STORE_DATA_KEY, ERROR_INVALID_DATA,
         "CCPSPlatform::GetCPSStoreData: Found type <Value> in CPS store data object <{F}> but expected <Key>."},
        {'G', CPS_STORE_DATA_VALUE, ERROR_INVALID_DATA, "has more than one child node!"},
    };
    for (const ReadCase& c : cases) {
        std::unique_ptr<CCPSStoreData> entry;
        EXPECT_EQ(Get(c.guid, c.kind, &entry), c.rc) << c.guid;
        // Result and code have to agree: an entry on success and none on failure.
        EXPECT_EQ(entry != nullptr, c.rc == 0) << c.guid;
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    // Readable entries whose Data or type word the registry cannot take.
    for (char guid : {'B', 'E'}) {
        std::unique_ptr<CCPSStoreData> entry;
        // The read itself succeeds: the Data text and the type word are judged only when the value
        // is turned into registry data.
        ASSERT_EQ(Get(guid, CPS_STORE_DATA_VALUE, &entry), 0u) << guid;
        DWORD type = 0;
        std::vector<BYTE> bytes;
        EXPECT_EQ(CpsStoreValueToRegistry(*static_cast<CCPSStoreDataValue*>(entry.get()), &type, &bytes),
                  DWORD(ERROR_INVALID_DATA));
    }

    // An unmerged write leaves the object with exactly one entry; a refused one changes nothing.
    std::unique_ptr<CCPSStoreDataValue> value(NewValue(u"a", CPS_VALUE_STRING, u"x"));
    // This object could not be read a moment ago because it had two values; the write without
    // merging takes both out and puts in the new one, after which the read works.
    ASSERT_EQ(Handler('A')->SetCPSStoreData(m_pUser, value.get(), FALSE), 0u);
    std::unique_ptr<CCPSStoreData> entry;
    EXPECT_EQ(Get('A', CPS_STORE_DATA_VALUE, &entry), 0u);
    value.reset(NewValue(u"c", 9999, u"1"));
    EXPECT_EQ(Handler('C')->SetCPSStoreData(m_pUser, value.get(), FALSE), DWORD(ERROR_INVALID_DATA));
    ASSERT_EQ(Get('C', CPS_STORE_DATA_VALUE, &entry), 0u);
    EXPECT_EQ(Narrow(static_cast<CCPSStoreDataValue*>(entry.get())->m_sData.GetString()), "1");
    // Writing a duplicated object's entry is refused too: which of the two would be read?
    CCPSStoreDataKey key;
    key.m_sName = TEXT("k");
    EXPECT_EQ(Handler('D')->SetCPSStoreData(m_pUser, &key, FALSE), DWORD(ERROR_INVALID_DATA));
}

// A key merged into its stored entry keeps the values the new key does not carry; without Merge
// the stored key is replaced whole.
TEST_F(ObjectEntryTest, MergeKeepsStoredValues) {
    // The key lives only for the length of the call, so the document has to keep its own copy of
    // the names and data for later reads.
    auto write = [&](std::initializer_list<const char16_t*> names, BOOL bMerge) {
        CCPSStoreDataKey key;
        key.m_sName = TEXT("Top");
        for (const char16_t* name : names) key.m_lValues.AddTail(NewValue(name, CPS_VALUE_INTEGER, u"1"));
        return Handler('A')->SetCPSStoreData(m_pUser, &key, bMerge);
    };
    auto names = [&] {
        std::unique_ptr<CCPSStoreData> entry;
        EXPECT_EQ(Get('A', CPS_STORE_DATA_KEY, &entry), 0u);
        std::string out;
        // A failed expectation does not stop the lambda, so without this check the loop would go
        // through a null pointer.
        if (!entry) return out;
        const auto* pKey = static_cast<const CCPSStoreDataKey*>(entry.get());
        for (POSITION pos = pKey->m_lValues.GetHeadPosition(); pos;) out += Narrow(pKey->m_lValues.GetNext(pos)->m_sName.GetString());
        return out;
    };
    ASSERT_EQ(write({u"a", u"b"}, TRUE), 0u);
    ASSERT_EQ(write({u"c"}, TRUE), 0u);
    // The first write makes the key with a and b, and the second adds c behind them because both
    // carry the name Top.
    EXPECT_EQ(names(), "abc");
    ASSERT_EQ(write({u"d"}, FALSE), 0u);
    EXPECT_EQ(names(), "d");
    // The first and the last match are at the same place, so three writes have left one Object
    // element for {A} and not one for each write.
    EXPECT_EQ(Saved().find("<Object Guid=\"{A}\">"), Saved().rfind("<Object Guid=\"{A}\">"));
}

}  // namespace
