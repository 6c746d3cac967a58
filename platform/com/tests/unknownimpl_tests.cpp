// The IUnknown every platform COM object is built on: which base answers each id, the counts
// callers read back, the end of an object with its last reference, and objects that refuse an
// interface by their state or live in a frame.
#include <gtest/gtest.h>

#include "com/unknownimpl.h"

namespace {

const IID kIID_Alpha = {0x1A2B3C01, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
const IID kIID_AlphaOlder = {0x1A2B3C01, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
const IID kIID_Beta = {0x1A2B3C01, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
const IID kIID_Unlisted = {0x1A2B3C01, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x04}};

struct IAlpha : IUnknown {
    virtual int STDMETHODCALLTYPE Alpha() = 0;
};
struct IBeta : IUnknown {
    virtual int STDMETHODCALLTYPE Beta() = 0;
};

// Two bases, the first answering two ids; `gone` turns true when the object is deleted, and
// `betaOpen` false makes it refuse IBeta as objects refuse an interface their state lacks.
class CTwoFaced final : public kav::com::CUnknownImpl<kav::com::Exposes<IAlpha, kIID_Alpha, kIID_AlphaOlder>,
                                                      kav::com::Exposes<IBeta, kIID_Beta>> {
public:
    CTwoFaced(bool* gone, bool betaOpen = true) : m_gone(gone), m_betaOpen(betaOpen) {}
    ~CTwoFaced() override { *m_gone = true; }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid == kIID_Beta && !m_betaOpen) return NoInterface(ppv);
        return CUnknownImpl::QueryInterface(riid, ppv);
    }
    int STDMETHODCALLTYPE Alpha() override { return 1; }
    int STDMETHODCALLTYPE Beta() override { return 2; }

private:
    bool* m_gone;
    bool m_betaOpen;
};

// Lives in a frame: its last Release must leave it alone.
class CFramed final : public kav::com::CUnknownImpl<kav::com::Exposes<IAlpha, kIID_Alpha>> {
public:
    int STDMETHODCALLTYPE Alpha() override { return 1; }

private:
    void LastReleased() override {}
};

// Which base answers: 0 none, 1 IAlpha, 2 IBeta.
struct Answer {
    const char* name;
    const IID* iid;
    HRESULT hr;
    int base;
};

class UnknownImplQueryTest : public ::testing::TestWithParam<Answer> {};

TEST_P(UnknownImplQueryTest, AnswersWithTheListedBase) {
    const Answer& a = GetParam();
    bool gone = false;
    auto* object = new CTwoFaced(&gone);
    void* p = reinterpret_cast<void*>(0x1);  // a failed query must clear it
    EXPECT_EQ(object->QueryInterface(*a.iid, &p), a.hr);
    if (a.base == 0) {
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(object->AddRef(), 2u) << "a failed query took no reference";
    } else {
        void* expected = a.base == 1 ? static_cast<void*>(static_cast<IAlpha*>(object))
                                     : static_cast<void*>(static_cast<IBeta*>(object));
        EXPECT_EQ(p, expected);
        EXPECT_EQ(a.base == 1 ? static_cast<IAlpha*>(p)->Alpha() : static_cast<IBeta*>(p)->Beta(), a.base);
        EXPECT_EQ(object->AddRef(), 3u) << "a query took one reference";
        object->Release();
    }
    object->Release();
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(gone);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, UnknownImplQueryTest,
    ::testing::Values(Answer{"Unknown", &IID_IUnknown, S_OK, 1}, Answer{"Alpha", &kIID_Alpha, S_OK, 1},
                      Answer{"AlphaOlder", &kIID_AlphaOlder, S_OK, 1}, Answer{"Beta", &kIID_Beta, S_OK, 2},
                      Answer{"Unlisted", &kIID_Unlisted, E_NOINTERFACE, 0},
                      Answer{"Dispatch", &IID_IDispatch, E_NOINTERFACE, 0}),
    [](const ::testing::TestParamInfo<Answer>& info) { return info.param.name; });

TEST(UnknownImplTest, ReleaseAnswersTheCountLeftAndTheLastOneDeletes) {
    bool gone = false;
    auto* object = new CTwoFaced(&gone);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->AddRef(), 3u);
    EXPECT_EQ(object->Release(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_FALSE(gone);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(gone);
}

TEST(UnknownImplTest, NullOutPointerAndRefusedInterface) {
    bool gone = false;
    auto* object = new CTwoFaced(&gone, false);
    EXPECT_EQ(object->QueryInterface(kIID_Alpha, nullptr), E_POINTER);
    EXPECT_EQ(object->QueryInterface(kIID_Beta, nullptr), E_POINTER);
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(object->QueryInterface(kIID_Beta, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(object->QueryInterface(kIID_Alpha, &p), S_OK);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(gone);
}

TEST(UnknownImplTest, FramedObjectOutlivesItsLastReference) {
    CFramed framed;
    void* p = nullptr;
    ASSERT_EQ(framed.QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(framed.Release(), 1u);
    EXPECT_EQ(framed.Release(), 0u);  // deleting a frame object here would be caught by the sanitizer
    EXPECT_EQ(framed.Alpha(), 1);
    EXPECT_EQ(framed.AddRef(), 1u);
}

}  // namespace
