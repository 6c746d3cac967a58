// The access answers each thread remembers by the descriptor's bytes, each valid for the token
// version it was given under, as any change of the token in effect gives a new version.
#include <memory>
#include <vector>

#include "core/threadkept.h"
#include "security/answermemo.h"
#include "security/objsec.h"

namespace kav::security {

namespace {

template <class Subject>
struct AccessAnswer {
    Subject subject;
    TokenVersion token;
    ACCESS_MASK desired = 0;
    ObjectKind kind = ObjectKind::File;
    bool backupIntent = false;
    DWORD rc = 0;
    ACCESS_MASK granted = 0;
};

template <class Subject, class Check>
DWORD Remembered(const Subject& subject, ACCESS_MASK desired, ObjectKind kind, bool backupIntent,
                 ACCESS_MASK* granted, Check check) {
    auto& memo = kav::core::ThreadKept<CAnswerMemo<AccessAnswer<Subject>>>::Mine();
    const TokenVersion token = EffectiveTokenVersion();
    AccessAnswer<Subject>* hit = memo.Find([&](const AccessAnswer<Subject>& a) {
        return a.desired == desired && a.kind == kind && a.backupIntent == backupIntent && a.token == token &&
               a.subject == subject;
    });
    if (!hit) {
        ACCESS_MASK got = 0;
        const DWORD rc = check(&got);
        hit = &memo.Add();
        *hit = AccessAnswer<Subject>{subject, token, desired, kind, backupIntent, rc, got};
    }
    if (granted) *granted = hit->granted;
    return hit->rc;
}

}  // namespace

DWORD CheckAccessRemembered(const std::vector<BYTE>& sd, ACCESS_MASK desired, ObjectKind kind,
                            bool backupIntent, ACCESS_MASK* granted) {
    return Remembered(sd, desired, kind, backupIntent, granted,
                      [&](ACCESS_MASK* got) { return CheckAccess(sd, desired, kind, backupIntent, got); });
}

}  // namespace kav::security
