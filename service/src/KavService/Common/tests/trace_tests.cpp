// Trace client: inert without the device; record layout with inline and gathered arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Trace/QtfTrace.h"

namespace {

// A stand-in for the facility's device: hands out a control block and keeps each record.
struct FakeFacility {
    static inline QtfControlBlock block{};
    static inline std::vector<std::vector<BYTE>> records;
    static inline std::vector<std::vector<BYTE>> gathered;
    static inline bool present = true;

    static HANDLE Open() { return present ? reinterpret_cast<HANDLE>(0x1234) : INVALID_HANDLE_VALUE; }
    static BOOL Control(HANDLE, DWORD code, LPVOID in, DWORD nIn, LPVOID out, DWORD) {
        if (code == QTF_IOCTL_REGISTER) {
            *static_cast<QtfControlBlock**>(out) = &block;
            return TRUE;
        }
        const BYTE* p = static_cast<const BYTE*>(in);
        records.emplace_back(p, p + nIn);
        USHORT size;
        std::memcpy(&size, p, 2);
        if (size == 80) {  // one descriptor of a gathered buffer
            ULONGLONG address;
            ULONG length;
            std::memcpy(&address, p + 64, 8);
            std::memcpy(&length, p + 72, 4);
            const BYTE* data = reinterpret_cast<const BYTE*>(static_cast<UINT_PTR>(address));
            gathered.emplace_back(data, data + length);
        }
        return TRUE;
    }
    static void Close(HANDLE) {}
};

const QtfDeviceIo kFakeIo = {FakeFacility::Open, FakeFacility::Control, FakeFacility::Close};
const GUID kMessageGuid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeFacility::records.clear();
        FakeFacility::gathered.clear();
        FakeFacility::present = true;
        FakeFacility::block = QtfControlBlock{};
        FakeFacility::block.LoggerHandle = 77;
        FakeFacility::block.Flags[0] = QTF_ERROR | QTF_INFO | QTF_ENTRYEXIT;
        FakeFacility::block.Level = 12;
        QtfSetDeviceIo(&kFakeIo);
    }
    void TearDown() override { QtfSetDeviceIo(nullptr); }
};

TEST_F(TraceTest, WithoutDeviceTheClientIsInert) {
    FakeFacility::present = false;
    QtfRegisterModule(&g_KavServiceTraceRegistration);
    EXPECT_EQ(g_pQtfControlBlock, nullptr);
    int value = 1;
    EXPECT_EQ(QtfTraceMessage(1, QTF_MESSAGE_FLAGS, &kMessageGuid, 5, &value, 4u, nullptr),
              QTF_STATUS_UNSUCCESSFUL);
    { CFunctionTrace trace(u"JitThread"); }
    EXPECT_TRUE(FakeFacility::records.empty());
}

TEST_F(TraceTest, EightArgumentsInlineNineGathered) {
    QtfRegisterModule(&g_KavServiceTraceRegistration);
    ASSERT_EQ(g_pQtfControlBlock, &FakeFacility::block);
    int v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(QtfTraceMessage(77, QTF_MESSAGE_FLAGS, &kMessageGuid, 9, &v[0], 4u, &v[1], 4u, &v[2], 4u, &v[3],
                              4u, &v[4], 4u, &v[5], 4u, &v[6], 4u, &v[7], 4u, nullptr),
              0);
    EXPECT_EQ(QtfTraceMessage(77, QTF_MESSAGE_FLAGS, &kMessageGuid, 9, &v[0], 4u, &v[1], 4u, &v[2], 4u, &v[3],
                              4u, &v[4], 4u, &v[5], 4u, &v[6], 4u, &v[7], 4u, &v[8], 4u, nullptr),
              0);
    ASSERT_EQ(FakeFacility::records.size(), 2u);
    const auto& inlineRecord = FakeFacility::records[0];
    ASSERT_EQ(inlineRecord.size(), 192u);
    USHORT size;
    std::memcpy(&size, inlineRecord.data(), 2);
    EXPECT_EQ(size, 192);
    EXPECT_EQ(inlineRecord[4], 0xFF);
    ULONGLONG logger;
    std::memcpy(&logger, inlineRecord.data() + 8, 8);
    EXPECT_EQ(logger, 77u);
    ULONG flags;
    std::memcpy(&flags, inlineRecord.data() + 44, 4);
    EXPECT_EQ(flags, 0x001A0000u);
    ULONG numberLength;
    std::memcpy(&numberLength, inlineRecord.data() + 56, 4);
    EXPECT_EQ(numberLength, 2u);

    std::memcpy(&size, FakeFacility::records[1].data(), 2);
    EXPECT_EQ(size, 80);
    ASSERT_EQ(FakeFacility::gathered.size(), 1u);
    ASSERT_EQ(FakeFacility::gathered[0].size(), 36u);
    int last;
    std::memcpy(&last, FakeFacility::gathered[0].data() + 32, 4);
    EXPECT_EQ(last, 9);
}

TEST_F(TraceTest, ArgumentLimitIsInclusive) {
    QtfRegisterModule(&g_KavServiceTraceRegistration);
    std::vector<BYTE> big(8193, 0x41);
    EXPECT_EQ(QtfTraceMessage(77, QTF_MESSAGE_FLAGS, &kMessageGuid, 1, big.data(), 8192u, nullptr), 0);
    EXPECT_EQ(QtfTraceMessage(77, QTF_MESSAGE_FLAGS, &kMessageGuid, 1, big.data(), 8193u, nullptr),
              QTF_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(FakeFacility::records.size(), 1u);
}

TEST_F(TraceTest, SitesSendOnlyWhileEnabled) {
    QtfRegisterModule(&g_KavServiceTraceRegistration);
    DWORD code = 5;
    QTF_SITE(QTF_ERROR, 9, kMessageGuid, 10, &code, 4u);
    QTF_SITE(QTF_WARNING, 9, kMessageGuid, 11, &code, 4u);  // category off
    QTF_SITE(QTF_ERROR, 13, kMessageGuid, 12, &code, 4u);   // above the level
    FakeFacility::block.LoggerHandle = 0;                   // tracing off for the module
    QTF_SITE(QTF_ERROR, 9, kMessageGuid, 13, &code, 4u);
    ASSERT_EQ(FakeFacility::records.size(), 1u);
    USHORT size;
    std::memcpy(&size, FakeFacility::records[0].data(), 2);
    EXPECT_EQ(size, 80);  // header, message number and one argument
}

TEST_F(TraceTest, StringArgumentsAndScopeTracer) {
    EXPECT_EQ(QtfWideArgBytes(u""), 14u);
    EXPECT_EQ(QtfWideArgBytes(nullptr), 10u);
    EXPECT_EQ(QtfNarrowArgBytes(nullptr), 5u);
    QtfRegisterModule(&g_KavServiceTraceRegistration);
    {
        CFunctionTrace trace(u"JitThread", u"dom\\user");
        EXPECT_EQ(trace.Name(), u"[dom\\user] JitThread");
    }
    ASSERT_EQ(FakeFacility::records.size(), 2u);  // entry 76 and exit 77
    FakeFacility::block.Level = 11;               // below the tracer's threshold
    { CFunctionTrace trace("Quiet"); }
    EXPECT_EQ(FakeFacility::records.size(), 2u);
}

}  // namespace
