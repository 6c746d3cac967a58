// CArray, CList and CMap: positions, insertion and removal at the ends and the middle, class-library
// hashing and iteration, and the lock wrappers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "afx/afx.h"

namespace {

template <class L>
std::u16string Join(const L& list) {
    std::u16string out;
    for (POSITION p = list.GetHeadPosition(); p;) out += list.GetNext(p).GetString();
    return out;
}

TEST(CArray, GrowInsertRemove) {
    CArray<int, int> a;
    EXPECT_EQ(a.Add(1), 0);
    EXPECT_EQ(a.Add(3), 1);
    a.InsertAt(1, 2);
    a.InsertAt(5, 9);  // past the end: grows with default elements
    EXPECT_EQ(a.GetSize(), 6);
    EXPECT_EQ(a[4], 0);
    a.RemoveAt(3, 2);
    EXPECT_EQ(a.GetCount(), 4);
    EXPECT_EQ(a.GetAt(3), 9);
    a.SetAt(0, 7);
    a.ElementAt(1) += 10;
    EXPECT_EQ(a.GetData()[0], 7);
    EXPECT_EQ(a[1], 12);
    EXPECT_THROW(a.GetAt(4), std::out_of_range);
    EXPECT_THROW(a.RemoveAt(3, 2), std::out_of_range);
    CArray<int, int> b;
    b.Copy(a);
    EXPECT_EQ(b.Append(a), 4);
    EXPECT_EQ(b.GetSize(), 8);
    b.SetSize(2);
    EXPECT_EQ(b.GetUpperBound(), 1);
    b.RemoveAll();
    EXPECT_TRUE(b.IsEmpty());
}

TEST(CArray, StringArrayAddsTextAndStrings) {
    CStringArray names;
    names.Add(u"alice");
    names.Add(CString(u"bob"));
    names.InsertAt(0, CString(u"root"));
    ASSERT_EQ(names.GetSize(), 3);
    EXPECT_EQ(names[0], u"root");
    EXPECT_EQ(names.GetAt(2), u"bob");
}

TEST(CList, PositionsWalkBothWays) {
    CStringList l;
    POSITION b = l.AddTail(CString(u"b"));
    l.AddHead(CString(u"a"));
    POSITION d = l.AddTail(CString(u"d"));
    l.InsertBefore(d, CString(u"c"));
    l.InsertAfter(d, CString(u"e"));
    EXPECT_EQ(Join(l), u"abcde");
    EXPECT_EQ(l.GetCount(), 5);
    EXPECT_EQ(l.GetAt(b), u"b");
    EXPECT_EQ(l.GetHead(), u"a");
    EXPECT_EQ(l.GetTail(), u"e");

    std::u16string back;
    for (POSITION p = l.GetTailPosition(); p;) back += l.GetPrev(p).GetString();
    EXPECT_EQ(back, u"edcba");

    EXPECT_EQ(l.Find(CString(u"c")), l.FindIndex(2));
    EXPECT_EQ(l.Find(CString(u"a"), b), nullptr);  // searches after b only
    EXPECT_EQ(l.FindIndex(9), nullptr);
    l.RemoveAt(b);
    l.SetAt(d, CString(u"D"));
    EXPECT_EQ(l.RemoveHead(), u"a");
    EXPECT_EQ(l.RemoveTail(), u"e");
    EXPECT_EQ(Join(l), u"cD");
    l.RemoveAll();
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(l.GetHeadPosition(), nullptr);
    EXPECT_THROW(l.RemoveHead(), std::out_of_range);
}

TEST(CList, RemovingWhileWalking) {
    CList<int, int> l;
    for (int i = 0; i < 10; ++i) l.AddTail(i);
    for (POSITION p = l.GetHeadPosition(); p;) {
        POSITION cur = p;
        if (l.GetNext(p) % 2) l.RemoveAt(cur);
    }
    int sum = 0;
    for (POSITION p = l.GetHeadPosition(); p;) sum += l.GetNext(p);
    EXPECT_EQ(sum, 0 + 2 + 4 + 6 + 8);
    EXPECT_EQ(l.GetCount(), 5);
}

TEST(CMap, LookupSetRemoveIterate) {
    CMap<CString, LPCWSTR, DWORD, DWORD> m;
    m.SetAt(u"alice", 1);
    m[u"bob"] = 2;
    m[u"Alice"] = 3;  // keys are case-sensitive
    m.SetAt(u"alice", 4);
    DWORD v = 0;
    EXPECT_TRUE(m.Lookup(u"alice", v));
    EXPECT_EQ(v, 4u);
    EXPECT_TRUE(m.Lookup(u"Alice", v));
    EXPECT_EQ(v, 3u);
    EXPECT_FALSE(m.Lookup(u"carol", v));
    EXPECT_EQ(m.GetCount(), 3);

    std::set<std::u16string> seen;
    CString key;
    DWORD value;
    for (POSITION p = m.GetStartPosition(); p;) {
        m.GetNextAssoc(p, key, value);
        seen.insert(key.GetString());
    }
    EXPECT_EQ(seen, (std::set<std::u16string>{u"alice", u"Alice", u"bob"}));

    EXPECT_TRUE(m.RemoveKey(u"bob"));
    EXPECT_FALSE(m.RemoveKey(u"bob"));
    ASSERT_NE(m.PLookup(u"alice"), nullptr);
    EXPECT_EQ(m.PLookup(u"alice")->value, 4u);
    m.RemoveAll();
    EXPECT_EQ(m.GetStartPosition(), nullptr);
}

TEST(CMap, StringHashAndBucketOrder) {
    // The class library's string hash: h = h * 33 + c.
    EXPECT_EQ(HashKey<LPCWSTR>(u"ab"), (97u * 33u) + 98u);
    EXPECT_EQ(HashKey<LPCWSTR>(u"ab"), HashKey<const CString&>(CString(u"ab")));
    // Iteration goes bucket by bucket; within a bucket the newest entry comes first.
    CMap<int, int, int, int> m;
    m.InitHashTable(7);
    for (int k : {32, 128, 1, 0}) m[k] = k;  // integer keys hash as key >> 4
    std::vector<int> order;
    int key, value;
    for (POSITION p = m.GetStartPosition(); p;) {
        m.GetNextAssoc(p, key, value);
        order.push_back(key);
    }
    // Buckets: 0 and 1 -> 0 (0 newer); 128 -> 8 % 7 = 1; 32 -> 2.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 128, 32}));
}

TEST(SyncWrappers, CriticalSectionAndSingleLock) {
    CCriticalSection cs;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 5000; ++i) {
            CSingleLock lock(&cs, TRUE);
            EXPECT_TRUE(lock.IsLocked());
            ++counter;
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(counter, 10000);
    CSingleLock lock(&cs);
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.IsLocked());
}

}  // namespace
