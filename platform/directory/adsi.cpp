// ADSI over the shared domain directory: binding "LDAP://[server/]DN" paths (with ADSI's "\/"
// escape), directory objects answering IADs, IDirectorySearch and IADsTSUserEx, the system-info
// object, and the per-thread ADSI last error. Every bind and search needs the domain controller.
#include <cstring>
#include <set>

#include "com/unknownimpl.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "directory/adsi.h"
#include "directory/internal.h"
#include "security/directory.h"
#include "security/security.h"

extern "C" const IID IID_IADs = {
    0xFD8256D0, 0xFD15, 0x11CE, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
extern "C" const IID IID_IADsContainer = {
    0x001677D0, 0xFD16, 0x11CE, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};
extern "C" const IID IID_IDirectorySearch = {
    0x109BA8EC, 0x92F0, 0x11D0, {0xA7, 0x90, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0xA8}};
extern "C" const IID IID_IADsTSUserEx = {
    0xC4930E79, 0x2989, 0x4462, {0x8A, 0x60, 0x2F, 0xCF, 0x2F, 0x29, 0x55, 0xEF}};
extern "C" const IID IID_IADsADSystemInfo = {
    0x5BB11929, 0xAFD1, 0x11D2, {0x9C, 0xB9, 0x00, 0x00, 0xF8, 0x7A, 0x36, 0x9E}};
extern "C" const CLSID CLSID_ADSystemInfo = {
    0x50B6327F, 0xAFD1, 0x11D2, {0x9C, 0xB9, 0x00, 0x00, 0xF8, 0x7A, 0x36, 0x9E}};

namespace kav::directory {

using core::EqualNoCase;
using core::LocalString;
using security::DirDc;
using security::DirDomain;
using security::DirObject;
using security::DnUnder;
using security::NormalizeDn;
using Bytes = std::vector<BYTE>;

namespace {

// Upper-cased, and "PC1" when no machine is current. Callers append "$" to get the SAM name of the
// computer account, so a machine configured as "pc7" is looked up as "PC7$".
std::u16string ComputerName() {
    core::CMachine* m = core::CurrentMachine();
    return core::UpperCase(m ? m->Config().ComputerName() : std::u16string(u"PC1"));
}

// Being joined is derived from the configuration alone: a non-empty NetBIOS domain name means
// joined. No controller is contacted, and having no current machine counts as not joined.
bool MachineJoined() {
    core::CMachine* m = core::CurrentMachine();
    return m && !m->Config().NetbiosDomain().empty();
}

// Returns an empty string both for an empty SID and for a failed conversion. The API allocates the
// text, so it is copied out before LocalFree releases it.
std::u16string SidString(const Bytes& sid) {
    LPWSTR text = nullptr;
    if (sid.empty() || !ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &text) || !text) return u"";
    std::u16string out = text;
    LocalFree(text);
    return out;
}

// The reverse of SidString. sid is written only on success, and the bytes are copied before
// LocalFree because p belongs to the API's allocation.
bool ParseSidString(std::u16string_view text, Bytes& sid) {
    PSID p = nullptr;
    if (!ConvertStringSidToSidW(std::u16string(text).c_str(), &p) || !p) return false;
    auto* bytes = static_cast<const BYTE*>(p);
    sid.assign(bytes, bytes + GetLengthSid(p));
    LocalFree(p);
    return true;
}

// Both are Win32 codes wrapped as HRESULTs, so RaiseAdsError can recover the plain Win32 code from
// them.
const HRESULT kServerDown = HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN);
const HRESULT kNoSuchObject = HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT);

struct AdsError {
    DWORD code = 0;
    std::u16string text, provider;
};
// One record per thread, so a failure on one thread does not overwrite another's. Successful calls
// do not clear it; it stays until the next RaiseAdsError or ADsSetLastError on the same thread.
thread_local AdsError t_lastError;

// Leaves hr and its text as the thread's ADSI last error (ADsGetLastError) and returns hr.
HRESULT RaiseAdsError(HRESULT hr, const char16_t* text) {
    // HRESULT_CODE keeps the low 16 bits. ERROR_LOGON_FAILURE is 1326, travels as 0x8007052E and
    // is stored as 1326 again, while the caller still gets the full HRESULT.
    t_lastError = AdsError{static_cast<DWORD>(HRESULT_CODE(hr)), text, u"LDAP Provider"};
    return hr;
}

// Uses the counted form, so an empty string still yields an allocated BSTR and null can only mean
// that the allocation failed. The caller owns the result.
BSTR Bstr(const std::u16string& s) {
    return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

// Attribute values are held as text, so this list alone decides which ones are converted to
// numbers, in search columns (FillColumn) and in property reads (GetValues). A new integer
// attribute must be added here or it comes back as a string.
bool IsIntegerAttr(std::u16string_view n) {
    return EqualNoCase(n, u"userAccountControl") || EqualNoCase(n, u"primaryGroupID") ||
           EqualNoCase(n, u"sAMAccountType") || EqualNoCase(n, u"AllowLogon");
}
// Affects only the type tag of search columns: these are reported as ADSTYPE_DN_STRING instead of
// a case-insensitive string. The text itself is stored the same way for both.
bool IsDnAttr(std::u16string_view n) {
    return EqualNoCase(n, u"distinguishedName") || EqualNoCase(n, u"memberOf") || EqualNoCase(n, u"member") ||
           EqualNoCase(n, u"manager") || EqualNoCase(n, u"defaultNamingContext");
}

// "LDAP://server/DN", "LDAP://DN", "LDAP://server", "LDAP://RootDSE". "\/" stands for "/" in the DN.
HRESULT ParsePath(std::u16string_view path, std::u16string& server, std::u16string& dn) {
    std::u16string_view rest;
    for (std::u16string_view prefix : {u"LDAP://", u"GC://"})
        if (path.size() >= prefix.size() && EqualNoCase(path.substr(0, prefix.size()), prefix))
            rest = path.substr(prefix.size());
    if (rest.data() == nullptr) return E_ADS_BAD_PATHNAME;
    // Finds the first "/" that is not escaped, skipping the character after each backslash.
    // "CN=a\/b,DC=x" therefore has no separator and is treated wholly as a DN.
    size_t slash = std::u16string_view::npos;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == u'\\') {
            ++i;
            continue;
        }
        if (rest[i] == u'/') {
            slash = i;
            break;
        }
    }
    std::u16string_view dnPart = rest;
    server.clear();
    if (slash != std::u16string_view::npos) {
        server = std::u16string(rest.substr(0, slash));
        dnPart = rest.substr(slash + 1);
        if (server.empty() || server.find(u'=') != std::u16string::npos) return E_ADS_BAD_PATHNAME;
    } else if (rest.find(u'=') == std::u16string_view::npos && !EqualNoCase(rest, u"RootDSE")) {
        // With no separator, no "=" and no RootDSE, the text can only be a server name. The DN
        // stays empty, which later selects the domain root.
        server = std::u16string(rest);
        dnPart = {};
    }
    dn.clear();
    // Only "\/" is undone here. Other escapes belong to the DN syntax and must survive for the DN
    // functions, so "CN=a\/b\,c" becomes "CN=a/b\,c".
    for (size_t i = 0; i < dnPart.size(); ++i) {
        if (dnPart[i] == u'\\' && i + 1 < dnPart.size() && dnPart[i + 1] == u'/') {
            dn += u'/';
            ++i;
        } else {
            dn += dnPart[i];
        }
    }
    return S_OK;
}

// Cuts at the first comma that is not escaped and keeps the attribute type: "CN=Lee\,
// Ann,OU=Staff,DC=x" gives "CN=Lee\, Ann". A DN with a single component is returned whole.
std::u16string Rdn(const std::u16string& dn) {
    for (size_t i = 0; i < dn.size(); ++i) {
        if (dn[i] == u'\\') {
            ++i;
            continue;
        }
        if (dn[i] == u',') return dn.substr(0, i);
    }
    return dn;
}

// The counterpart of Rdn: everything after the first unescaped comma, or an empty string when
// there is none. One-level searches rely on it to compare an object's direct parent with the base.
std::u16string ParentDn(const std::u16string& dn) {
    for (size_t i = 0; i < dn.size(); ++i) {
        if (dn[i] == u'\\') {
            ++i;
            continue;
        }
        if (dn[i] == u',') return dn.substr(i + 1);
    }
    return u"";
}

// Escapes "/" for an ADsPath, as ADSI writes it.
std::u16string PathDn(const std::u16string& dn) {
    std::u16string out;
    for (char16_t c : dn) {
        if (c == u'/') out += u'\\';
        out += c;
    }
    return out;
}

bool ServerKnown(const DirDomain& d, const std::u16string& server) {
    if (server.empty() || EqualNoCase(server, d.dnsName) || EqualNoCase(server, d.netbiosName)) return true;
    for (const auto& dc : d.dcs)
        if (EqualNoCase(server, dc.name) || EqualNoCase(server, dc.dnsName) ||
            EqualNoCase(server, dc.address))
            return true;
    return false;
}

// Builds the root from the domain record. The SID is kept twice: as bytes in sid, which the
// readers prefer, and as text in attrs, where filters and name listings can see it. objectClass is
// repeated, one entry for each value.
DirObject DomainRoot(const DirDomain& d) {
    DirObject o;
    o.kind = u"domainDNS";
    o.dn = d.dn;
    o.sid = d.sid;
    o.attrs = {{u"distinguishedName", d.dn},   {u"name", d.netbiosName},
               {u"objectClass", u"top"},       {u"objectClass", u"domain"},
               {u"objectClass", u"domainDNS"}, {u"objectSid", SidString(d.sid)}};
    return o;
}

// dn is left empty because RootDSE has no name in the tree. Code handling such an object must go
// by its kind, or supply the domain DN as ExecuteSearch does; an empty DN passed to Resolve means
// the domain root.
DirObject RootDse(const DirDomain& d) {
    DirObject o;
    o.kind = u"rootDSE";
    // The first controller in the list answers for the domain; without controllers the domain's
    // own DNS name is used.
    std::u16string host = d.dcs.empty() ? d.dnsName : d.dcs.front().dnsName;
    o.attrs = {{u"defaultNamingContext", d.dn},
               {u"rootDomainNamingContext", d.dn},
               {u"configurationNamingContext", u"CN=Configuration," + d.dn},
               {u"schemaNamingContext", u"CN=Schema,CN=Configuration," + d.dn},
               {u"dnsHostName", host}};
    return o;
}

// Binds a DN: a directory object, the domain root, RootDSE, or a container that holds objects.
HRESULT Resolve(const DirDomain& d, const std::u16string& dn, DirObject& out) {
    if (dn.empty() || NormalizeDn(dn) == NormalizeDn(d.dn)) {
        out = DomainRoot(d);
        return S_OK;
    }
    if (EqualNoCase(dn, u"RootDSE")) {
        out = RootDse(d);
        return S_OK;
    }
    // The object is copied, so the caller keeps its own snapshot after the shared directory is
    // released.
    if (const DirObject* o = d.FindByDn(dn)) {
        out = *o;
        return S_OK;
    }
    // A DN without a record of its own still binds if some object lies under it. With only
    // "CN=Ann,OU=Staff,DC=x" recorded, "OU=Staff,DC=x" becomes a plain container with three
    // attributes. This must come after FindByDn, or a recorded parent would lose its real
    // attributes.
    for (const auto& o : d.objects)
        if (DnUnder(o.dn, dn)) {
            out = DirObject{};
            out.kind = u"container";
            out.dn = dn;
            out.attrs = {
                {u"distinguishedName", dn}, {u"objectClass", u"top"}, {u"objectClass", u"container"}};
            return S_OK;
        }
    return kNoSuchObject;
}

// On success d holds a shared reference that keeps the directory alive while the caller reads it.
// Every failure, including having no current machine, is reported as the same "server down" error.
HRESULT Connect(std::shared_ptr<const DirDomain>& d) {
    core::CMachine* m = core::CurrentMachine();
    if (!m || !security::DcUp(*m) || security::OpenDirectory(*m, d) != ERROR_SUCCESS)
        return RaiseAdsError(kServerDown, u"The server is not operational.");
    return S_OK;
}

HRESULT CheckCredentials(const DirDomain& d, LPCWSTR user, LPCWSTR password) {
    if (!user || !*user) return S_OK;
    std::u16string name = user;
    size_t slash = name.find(u'\\');
    if (slash != std::u16string::npos) name = name.substr(slash + 1);
    const DirObject* o = nullptr;
    for (const auto& x : d.objects)
        if (EqualNoCase(x.Value(u"sAMAccountName"), name) || EqualNoCase(x.Value(u"userPrincipalName"), user))
            o = &x;
    bool ok = o && security::DirectoryPasswordMatches(*o, password ? password : u"");
    return ok ? S_OK
              : RaiseAdsError(HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE), u"The user name or password is incorrect.");
}

// The state behind one search handle. The rows are copies made when the search ran, so later
// directory changes do not alter them.
struct SearchState {
    std::vector<DirObject> rows;
    // -1 means before the first row and rows.size() means past the last one. Column calls must
    // reject both positions before indexing rows.
    long cur = -1;
    std::vector<std::u16string> attrs;  // empty: all
    // Position in the list ColumnNames builds for the current row. Each successful row move resets
    // it, since another row may have other columns.
    size_t nextColumn = 0;
    std::u16string server;
};

// A bound object is a snapshot: property reads use m_object without contacting the controller,
// while GetInfo and ExecuteSearch connect again. It owns its searches, so a search handle is valid
// only on the object that created it, until CloseSearchHandle or the object's destruction.
class CDirObject final : public com::CUnknownImpl<com::Exposes<IADs, IID_IDispatch, IID_IADs>,
                                                  com::Exposes<IDirectorySearch, IID_IDirectorySearch>,
                                                  com::Exposes<IADsTSUserEx, IID_IADsTSUserEx>> {
public:
    CDirObject(std::u16string server, DirObject object)
        : m_server(std::move(server)), m_object(std::move(object)) {}

    // IUnknown: only user objects carry the terminal-services properties.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        // The base class exposes this interface for every instance, so the refusal has to come
        // first. Binding a group or container with IID_IADsTSUserEx therefore fails, also through
        // ADsOpenObject, which ends in this call.
        if (riid == IID_IADsTSUserEx && m_object.kind != u"user") return NoInterface(ppv);
        return CUnknownImpl::QueryInterface(riid, ppv);
    }
    // IDispatch: the directory is used through its vtable interfaces only.
    STDMETHOD(GetTypeInfoCount)(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID, REFIID, LCID, WORD, struct tagDISPPARAMS*, VARIANT*, struct tagEXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IADs
    STDMETHOD(get_Name)(BSTR* r) override {
        return Out(r, m_object.kind == u"rootDSE" ? u"RootDSE" : Rdn(m_object.dn));
    }
    STDMETHOD(get_Class)(BSTR* r) override { return Out(r, m_object.kind); }
    STDMETHOD(get_GUID)(BSTR* r) override { return Out(r, m_object.Value(u"objectGUID")); }
    STDMETHOD(get_ADsPath)(BSTR* r) override { return Out(r, Path(m_object.dn)); }
    STDMETHOD(get_Parent)(BSTR* r) override { return Out(r, Path(ParentDn(m_object.dn))); }
    STDMETHOD(get_Schema)(BSTR* r) override { return Out(r, Path(u"schema/" + m_object.kind)); }
    // Resolves the same DN again and replaces the snapshot. The result goes into a separate object
    // first, so a failed refresh leaves the old values readable. RootDSE is named explicitly
    // because its empty DN would resolve to the domain root.
    STDMETHOD(GetInfo)() override {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Connect(d); FAILED(hr)) return hr;
        DirObject fresh;
        if (HRESULT hr = Resolve(*d, m_object.kind == u"rootDSE" ? u"RootDSE" : m_object.dn, fresh);
            FAILED(hr))
            return RaiseAdsError(hr, u"There is no such object on the server.");
        m_object = fresh;
        return S_OK;
    }
    STDMETHOD(SetInfo)() override { return E_NOTIMPL; }
    STDMETHOD(Get)(BSTR name, VARIANT* v) override { return GetValues(name, v, false); }
    STDMETHOD(GetEx)(BSTR name, VARIANT* v) override { return GetValues(name, v, true); }
    STDMETHOD(Put)(BSTR, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(PutEx)(LONG, BSTR, VARIANT) override { return E_NOTIMPL; }
    // The attribute list is ignored and the whole object is refreshed.
    STDMETHOD(GetInfoEx)(VARIANT, LONG) override { return GetInfo(); }

    // IDirectorySearch
    STDMETHOD(SetSearchPreference)(PADS_SEARCHPREF_INFO prefs, DWORD n) override {
        if (n && !prefs) return E_INVALIDARG;
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < n; ++i) {
            prefs[i].dwStatus = ADS_STATUS_S_OK;
            if (prefs[i].dwSearchPref == ADS_SEARCHPREF_SEARCH_SCOPE) {
                // The scopes run from base (0) to subtree (2), and the field is unsigned, so a
                // negative number also fails this test. A rejected value leaves the previous scope
                // in force.
                if (prefs[i].vValue.Integer > ADS_SCOPE_SUBTREE) {
                    prefs[i].dwStatus = ADS_STATUS_INVALID_SEARCHPREFVALUE;
                    // This is a success code, so FAILED() does not catch it; the caller finds the
                    // rejected entry by its dwStatus. The remaining preferences are still
                    // processed.
                    hr = S_ADS_ERRORSOCCURRED;
                } else {
                    m_scope = prefs[i].vValue.Integer;
                }
            } else if (prefs[i].dwSearchPref == ADS_SEARCHPREF_SIZE_LIMIT) {
                m_sizeLimit = prefs[i].vValue.Integer;
            }
        }
        return hr;
    }
    // Runs the whole search at once and stores the matching rows; the row and column calls only
    // walk that result. The filter is parsed before connecting, so a malformed one is reported
    // even when the controller is down.
    STDMETHOD(ExecuteSearch)(LPWSTR filter, LPWSTR* attrs, DWORD nAttrs, PADS_SEARCH_HANDLE out) override {
        if (!out) return E_POINTER;
        std::shared_ptr<FilterNode> f;
        std::u16string text = filter && *filter ? filter : u"(objectClass=*)";
        if (ParseLdapFilter(text, f) != ERROR_SUCCESS)
            return RaiseAdsError(E_ADS_INVALID_FILTER, u"The search filter is invalid.");
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Connect(d); FAILED(hr)) return hr;
        auto s = std::make_unique<SearchState>();
        s->server = m_server;
        // A null list, a count of -1 and a count of 0 all leave attrs empty, which means every
        // attribute.
        if (attrs && nAttrs != static_cast<DWORD>(-1))
            for (DWORD i = 0; i < nAttrs; ++i)
                if (attrs[i]) s->attrs.push_back(attrs[i]);
        // The domain root is synthesized by DomainRoot, so it is added in front here to make it
        // findable, for example by a base search on the domain.
        std::vector<DirObject> candidates{DomainRoot(*d)};
        candidates.insert(candidates.end(), d->objects.begin(), d->objects.end());
        // RootDSE has an empty DN; a search started from it covers the domain instead.
        const std::u16string base = NormalizeDn(m_object.dn.empty() ? d->dn : m_object.dn);
        for (const auto& o : candidates) {
            std::u16string dn = NormalizeDn(o.dn);
            // With base "OU=Staff,DC=x", one-level takes "CN=Ann,OU=Staff,DC=x" because its parent
            // equals the base, but not "CN=Bob,OU=Temp,OU=Staff,DC=x", which only a subtree search
            // reaches.
            bool inScope = m_scope == ADS_SCOPE_BASE       ? dn == base
                           : m_scope == ADS_SCOPE_ONELEVEL ? NormalizeDn(ParentDn(o.dn)) == base
                                                           : DnUnder(o.dn, base);
            if (!inScope || !MatchLdapFilter(*f, o)) continue;
            s->rows.push_back(o);
            // Zero means no limit. Reaching the limit ends the search quietly with S_OK: a limit
            // of 2 with five matches returns the first two.
            if (m_sizeLimit && s->rows.size() >= m_sizeLimit) break;
        }
        // The handle is the address of the state. Putting it in m_searches hands ownership over
        // from the unique_ptr and lets Lookup recognize the handle later.
        std::lock_guard<std::mutex> g(m_lock);
        *out = s.get();
        m_searches.insert(s.release());
        return S_OK;
    }
    // There is nothing to stop, because ExecuteSearch has already finished. The state remains
    // until CloseSearchHandle, which must still be called.
    STDMETHOD(AbandonSearch)(ADS_SEARCH_HANDLE h) override { return Lookup(h) ? S_OK : E_HANDLE; }
    STDMETHOD(GetFirstRow)(ADS_SEARCH_HANDLE h) override {
        SearchState* s = Lookup(h);
        if (!s) return E_HANDLE;
        // Set even when there are no rows; column calls then fail their range check because 0 is
        // not below a size of 0.
        s->cur = 0;
        s->nextColumn = 0;
        return s->rows.empty() ? S_ADS_NOMORE_ROWS : S_OK;
    }
    STDMETHOD(GetNextRow)(ADS_SEARCH_HANDLE h) override {
        SearchState* s = Lookup(h);
        if (!s) return E_HANDLE;
        // A new search stands at -1, so the first call reaches row 0 without GetFirstRow. With two
        // rows the calls give 0, 1, then 2 with S_ADS_NOMORE_ROWS, and further calls stay at 2,
        // from where GetPreviousRow returns to the last row.
        if (s->cur < static_cast<long>(s->rows.size())) ++s->cur;
        s->nextColumn = 0;
        return s->cur < static_cast<long>(s->rows.size()) ? S_OK : S_ADS_NOMORE_ROWS;
    }
    STDMETHOD(GetPreviousRow)(ADS_SEARCH_HANDLE h) override {
        SearchState* s = Lookup(h);
        if (!s) return E_HANDLE;
        // Stops at the first row and never steps back to -1, so the current row stays readable
        // after this result.
        if (s->cur <= 0) return S_ADS_NOMORE_ROWS;
        --s->cur;
        s->nextColumn = 0;
        return S_OK;
    }
    STDMETHOD(GetNextColumnName)(ADS_SEARCH_HANDLE h, LPWSTR* name) override {
        SearchState* s = Lookup(h);
        if (!s || !name) return E_INVALIDARG;
        if (s->cur < 0 || s->cur >= static_cast<long>(s->rows.size())) return E_ADS_COLUMN_NOT_SET;
        // The list is rebuilt on each call. Since the row is fixed between moves, the order is the
        // same each time and nextColumn keeps its meaning. The returned name is a separate
        // allocation that the caller must free.
        std::vector<std::u16string> names = ColumnNames(*s);
        if (s->nextColumn >= names.size()) return S_ADS_NOMORE_COLUMNS;
        *name = AllocADsStr(names[s->nextColumn++].c_str());
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHOD(GetColumn)(ADS_SEARCH_HANDLE h, LPWSTR name, PADS_SEARCH_COLUMN col) override {
        SearchState* s = Lookup(h);
        if (!s || !name || !col) return E_INVALIDARG;
        // Cleared before the remaining checks, so after a later failure the column holds null
        // pointers and FreeColumn has nothing to release.
        std::memset(col, 0, sizeof *col);
        if (s->cur < 0 || s->cur >= static_cast<long>(s->rows.size())) return E_ADS_COLUMN_NOT_SET;
        // When the search named its attributes, others are refused even if the stored row has
        // them, since rows always hold the complete object.
        if (!s->attrs.empty()) {
            bool asked = false;
            for (const auto& a : s->attrs) asked |= EqualNoCase(a, name);
            if (!asked) return E_ADS_COLUMN_NOT_SET;
        }
        const DirObject& o = s->rows[s->cur];
        // ADsPath is not read from the attributes; it is computed from the row's DN and the server
        // this object was bound through.
        std::vector<std::u16string> values =
            EqualNoCase(name, u"ADsPath") ? std::vector<std::u16string>{Path(o.dn)} : o.Values(name);
        if (values.empty()) return E_ADS_COLUMN_NOT_SET;
        FillColumn(o, name, values, *col);
        return S_OK;
    }
    // Must mirror FillColumn: the type tag tells which union member owns memory. Integers and
    // booleans own none, octet strings own a buffer, and the other types share the string pointer.
    // The final clearing means a second call finds only null pointers.
    STDMETHOD(FreeColumn)(PADS_SEARCH_COLUMN col) override {
        if (!col) return E_INVALIDARG;
        for (DWORD i = 0; col->pADsValues && i < col->dwNumValues; ++i) {
            ADSVALUE& v = col->pADsValues[i];
            if (v.dwType == ADSTYPE_OCTET_STRING)
                FreeADsMem(v.OctetString.lpValue);
            else if (v.dwType != ADSTYPE_INTEGER && v.dwType != ADSTYPE_BOOLEAN)
                FreeADsStr(v.CaseIgnoreString);
        }
        FreeADsMem(col->pADsValues);
        FreeADsStr(col->pszAttrName);
        std::memset(col, 0, sizeof *col);
        return S_OK;
    }
    STDMETHOD(CloseSearchHandle)(ADS_SEARCH_HANDLE h) override {
        // Finding, deleting and erasing happen under one lock, so two threads closing the same
        // handle cannot both delete it. The handle is only compared as a pointer, so an unknown
        // one gives E_HANDLE without being read.
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_searches.find(static_cast<SearchState*>(h));
        if (it == m_searches.end()) return E_HANDLE;
        delete *it;
        m_searches.erase(it);
        return S_OK;
    }

    // IADsTSUserEx
    STDMETHOD(get_TerminalServicesProfilePath)(BSTR* r) override {
        return Out(r, m_object.Value(u"TerminalServicesProfilePath"));
    }
    STDMETHOD(put_TerminalServicesProfilePath)(BSTR) override { return E_NOTIMPL; }
    STDMETHOD(get_TerminalServicesHomeDirectory)(BSTR* r) override {
        return Out(r, m_object.Value(u"TerminalServicesHomeDirectory"));
    }
    STDMETHOD(put_TerminalServicesHomeDirectory)(BSTR) override { return E_NOTIMPL; }
    STDMETHOD(get_TerminalServicesHomeDrive)(BSTR* r) override {
        return Out(r, m_object.Value(u"TerminalServicesHomeDrive"));
    }
    STDMETHOD(put_TerminalServicesHomeDrive)(BSTR) override { return E_NOTIMPL; }
    STDMETHOD(get_AllowLogon)(LONG* r) override {
        if (!r) return E_POINTER;
        // Logon is allowed unless the attribute is exactly "0"; a missing value yields 1.
        std::u16string v = m_object.Value(u"AllowLogon");
        *r = v.empty() || v != u"0" ? 1 : 0;
        return S_OK;
    }
    STDMETHOD(put_AllowLogon)(LONG) override { return E_NOTIMPL; }

private:
    // Releases the searches whose handles were never closed. The destructor is private, so the
    // object's life ends through Release and not by a direct delete or on the stack.
    ~CDirObject() override {
        for (auto* s : m_searches) delete s;
    }
    static HRESULT Out(BSTR* r, const std::u16string& s) {
        if (!r) return E_POINTER;
        *r = Bstr(s);
        return *r ? S_OK : E_OUTOFMEMORY;
    }
    std::u16string Path(const std::u16string& dn) const {
        return u"LDAP://" + (m_server.empty() ? u"" : m_server + u"/") + PathDn(dn);
    }
    // The lock covers only the lookup, and the returned state is used after it is released. A
    // caller must therefore not close a handle, or move its row, while another call on the same
    // handle is running.
    SearchState* Lookup(ADS_SEARCH_HANDLE h) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_searches.find(static_cast<SearchState*>(h));
        return it == m_searches.end() ? nullptr : *it;
    }
    // The caller must have checked that s.cur is a real row. Names are unique ignoring case, so a
    // user with three memberOf entries gets one memberOf column. For a search with named
    // attributes, the requested order is kept and those without a value on this row are left out.
    std::vector<std::u16string> ColumnNames(const SearchState& s) const {
        std::vector<std::u16string> names;
        const DirObject& o = s.rows[s.cur];
        auto add = [&names](const std::u16string& n) {
            for (const auto& x : names)
                if (EqualNoCase(x, n)) return;
            names.push_back(n);
        };
        if (s.attrs.empty()) {
            for (const auto& [k, v] : o.attrs) add(k);
        } else {
            for (const auto& a : s.attrs)
                if (EqualNoCase(a, u"ADsPath") || !o.Values(a).empty()) add(a);
        }
        return names;
    }
    // Makes separate allocations for the name, the value array and each string or byte buffer;
    // FreeColumn releases them all. The column type comes from the attribute name, not from the
    // content, so all values of a column share one type.
    void FillColumn(const DirObject& o, LPWSTR name, const std::vector<std::u16string>& values,
                    ADS_SEARCH_COLUMN& col) {
        col.pszAttrName = AllocADsStr(name);
        col.dwNumValues = static_cast<DWORD>(values.size());
        col.pADsValues =
            static_cast<PADSVALUE>(AllocADsMem(static_cast<DWORD>(sizeof(ADSVALUE) * values.size())));
        col.dwADsType = EqualNoCase(name, u"objectSid") ? ADSTYPE_OCTET_STRING
                        : IsIntegerAttr(name)           ? ADSTYPE_INTEGER
                        : IsDnAttr(name)                ? ADSTYPE_DN_STRING
                                                        : ADSTYPE_CASE_IGNORE_STRING;
        for (size_t i = 0; i < values.size(); ++i) {
            ADSVALUE& v = col.pADsValues[i];
            v.dwType = col.dwADsType;
            if (v.dwType == ADSTYPE_OCTET_STRING) {
                // The object's binary SID is preferred; the text value is parsed only when the
                // record has no bytes.
                Bytes sid = o.sid;
                if (sid.empty()) ParseSidString(values[i], sid);
                v.OctetString.dwLength = static_cast<DWORD>(sid.size());
                v.OctetString.lpValue = static_cast<LPBYTE>(AllocADsMem(static_cast<DWORD>(sid.size())));
                std::memcpy(v.OctetString.lpValue, sid.data(), sid.size());
            } else if (v.dwType == ADSTYPE_INTEGER) {
                // Values are decimal text; text that does not start with a number becomes 0.
                v.Integer = static_cast<DWORD>(std::strtoul(core::Utf16To8(values[i]).c_str(), nullptr, 10));
            } else {
                v.CaseIgnoreString = AllocADsStr(values[i].c_str());
            }
        }
    }
    // Shared by Get and GetEx. VariantInit overwrites v without freeing earlier contents, so the
    // caller must pass a variant that owns nothing. After an error v is left empty.
    HRESULT GetValues(BSTR name, VARIANT* v, bool asArray) {
        if (!name || !v) return E_POINTER;
        VariantInit(v);
        std::vector<std::u16string> values = m_object.Values(name);
        // The SID is returned as a byte array to both Get and GetEx, ahead of the general path,
        // which would give its text form.
        if (EqualNoCase(name, u"objectSid") && !m_object.sid.empty()) {
            SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(m_object.sid.size()));
            if (!sa) return E_OUTOFMEMORY;
            void* data = nullptr;
            SafeArrayAccessData(sa, &data);
            std::memcpy(data, m_object.sid.data(), m_object.sid.size());
            SafeArrayUnaccessData(sa);
            v->vt = VT_ARRAY | VT_UI1;
            v->parray = sa;
            return S_OK;
        }
        if (values.empty())
            return RaiseAdsError(E_ADS_PROPERTY_NOT_FOUND, u"The directory property cannot be found in the cache.");
        auto scalar = [&](const std::u16string& s, VARIANT& out) {
            VariantInit(&out);
            if (IsIntegerAttr(name)) {
                out.vt = VT_I4;
                out.lVal = static_cast<LONG>(std::strtol(core::Utf16To8(s).c_str(), nullptr, 10));
            } else {
                out.vt = VT_BSTR;
                out.bstrVal = Bstr(s);
            }
        };
        // Get returns a plain value only for a single entry. A user in two groups gets an array of
        // variants for memberOf even from Get, while GetEx gives an array even for one value.
        if (values.size() == 1 && !asArray) {
            scalar(values[0], *v);
            return S_OK;
        }
        SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
        if (!sa) return E_OUTOFMEMORY;
        for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
            VARIANT item;
            scalar(values[i], item);
            SafeArrayPutElement(sa, &i, &item);
            // SafeArrayPutElement stores its own copy, including the string, so the local BSTR has
            // to be freed on each pass or it would leak.
            VariantClear(&item);
        }
        v->vt = VT_ARRAY | VT_VARIANT;
        v->parray = sa;
        return S_OK;
    }

    std::u16string m_server;
    DirObject m_object;
    DWORD m_scope = ADS_SCOPE_SUBTREE;
    DWORD m_sizeLimit = 0;
    // Guards m_searches only; m_object, the search preferences and the contents of each
    // SearchState are not covered.
    std::mutex m_lock;
    std::set<SearchState*> m_searches;
};

// Holds no state: calls that need directory data open the domain again through Domain, so their
// answers follow the current directory.
class CADSystemInfo final
    : public com::CUnknownImpl<com::Exposes<IADsADSystemInfo, IID_IDispatch, IID_IADsADSystemInfo>> {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID, REFIID, LCID, WORD, struct tagDISPPARAMS*, VARIANT*, struct tagEXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // Looks up the caller's effective SID and returns the account's DN. A SID that the domain does
    // not know, such as a local account's, ends in ERROR_NONE_MAPPED.
    STDMETHOD(get_UserName)(BSTR* r) override {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Domain(d, true); FAILED(hr)) return hr;
        const Bytes user = security::EffectiveUserSid();
        const DirObject* o = d->FindBySid(user);
        // SYSTEM acts on the network as the computer account.
        if (!o && SidString(user) == u"S-1-5-18") o = d->FindBySam(ComputerName() + u"$");
        if (!o)
            return RaiseAdsError(HRESULT_FROM_WIN32(ERROR_NONE_MAPPED),
                                 u"No mapping between account names and security IDs was done.");
        return Out(r, o->dn);
    }
    STDMETHOD(get_ComputerName)(BSTR* r) override {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Domain(d, true); FAILED(hr)) return hr;
        const DirObject* o = d->FindBySam(ComputerName() + u"$");
        if (!o) return RaiseAdsError(kNoSuchObject, u"There is no such object on the server.");
        return Out(r, o->dn);
    }
    STDMETHOD(get_SiteName)(BSTR* r) override {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Domain(d, false); FAILED(hr)) return hr;
        // The machine's site is taken from the first listed controller, with the standard default
        // site name when none is listed.
        return Out(r, d->dcs.empty() ? u"Default-First-Site-Name" : d->dcs.front().site);
    }
    STDMETHOD(get_DomainShortName)(BSTR* r) override {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Domain(d, false); FAILED(hr)) return hr;
        return Out(r, d->netbiosName);
    }
    STDMETHOD(get_DomainDNSName)(BSTR* r) override {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Domain(d, false); FAILED(hr)) return hr;
        return Out(r, d->dnsName);
    }
    STDMETHOD(get_ForestDNSName)(BSTR* r) override {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Domain(d, false); FAILED(hr)) return hr;
        return Out(r, d->forest);
    }
    STDMETHOD(get_PDCRoleOwner)(BSTR* r) override { return RoleOwner(r); }
    STDMETHOD(get_SchemaRoleOwner)(BSTR* r) override { return RoleOwner(r); }
    STDMETHOD(get_IsNativeMode)(VARIANT_BOOL* r) override {
        if (!r) return E_POINTER;
        *r = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHOD(GetAnyDCName)(BSTR* r) override {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Domain(d, true); FAILED(hr)) return hr;
        if (d->dcs.empty()) return RaiseAdsError(kServerDown, u"The server is not operational.");
        return Out(r, d->dcs.front().dnsName);
    }
    STDMETHOD(GetDCSiteName)(BSTR server, BSTR* r) override {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Domain(d, true); FAILED(hr)) return hr;
        // Matches the controller's short or DNS name, not its address. A null server matches
        // nothing and ends in the error below.
        for (const auto& dc : d->dcs)
            if (server && (EqualNoCase(server, dc.name) || EqualNoCase(server, dc.dnsName)))
                return Out(r, dc.site);
        return RaiseAdsError(kServerDown, u"The server is not operational.");
    }
    STDMETHOD(RefreshSchemaCache)() override { return S_OK; }
    STDMETHOD(GetTrees)(VARIANT*) override { return E_NOTIMPL; }

private:
    static HRESULT Out(BSTR* r, const std::u16string& s) {
        if (!r) return E_POINTER;
        *r = Bstr(s);
        return *r ? S_OK : E_OUTOFMEMORY;
    }
    // Names of the machine's own domain are known locally; anything about accounts needs the controller.
    static HRESULT Domain(std::shared_ptr<const DirDomain>& d, bool needDc) {
        core::CMachine* m = core::CurrentMachine();
        if (!m || !MachineJoined() || security::OpenDirectory(*m, d, needDc) != ERROR_SUCCESS)
            return RaiseAdsError(HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN),
                                 u"The specified domain either does not exist or could not be contacted.");
        return S_OK;
    }
    // Both role getters name the first listed controller. For controller "DC1" in site "Main" of
    // "DC=x" the result is "CN=NTDS
    // Settings,CN=DC1,CN=Servers,CN=Main,CN=Sites,CN=Configuration,DC=x".
    HRESULT RoleOwner(BSTR* r) {
        std::shared_ptr<const DirDomain> d;
        if (HRESULT hr = Domain(d, true); FAILED(hr)) return hr;
        if (d->dcs.empty()) return RaiseAdsError(kServerDown, u"The server is not operational.");
        const DirDc& dc = d->dcs.front();
        return Out(r, u"CN=NTDS Settings,CN=" + dc.name + u",CN=Servers,CN=" + dc.site +
                          u",CN=Sites,CN=Configuration," + d->dn);
    }
    ~CADSystemInfo() override = default;
};

}  // namespace

DWORD OnBoot(core::CMachine&) {
    static std::once_flag once;
    // The registration is made once per process, however many machines boot; later calls return
    // without registering again.
    std::call_once(once, [] { com::RegisterBuiltinClass(CLSID_ADSystemInfo, CreateADSystemInfo); });
    return ERROR_SUCCESS;
}
HRESULT CreateADSystemInfo(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    auto* o = new CADSystemInfo();
    // QueryInterface takes the caller's reference and Release drops the creator's. If the
    // interface is refused, that Release destroys the object, so nothing leaks on failure.
    HRESULT hr = o->QueryInterface(riid, ppv);
    o->Release();
    return hr;
}

}  // namespace kav::directory

using namespace kav::directory;

// The checks run in a fixed order and the first failure decides the error: path syntax, controller
// reachable, server name, credentials, then the DN. The flags argument is not used, and the output
// pointer is nulled first so that it never keeps a stale value on failure.
HRESULT WINAPI ADsOpenObject(LPCWSTR path, LPCWSTR user, LPCWSTR password, DWORD, REFIID riid,
                             void** ppObject) {
    if (!ppObject) return E_POINTER;
    *ppObject = nullptr;
    if (!path) return RaiseAdsError(E_ADS_BAD_PATHNAME, u"An invalid directory pathname was passed.");
    std::u16string server, dn;
    if (FAILED(ParsePath(path, server, dn)))
        return RaiseAdsError(E_ADS_BAD_PATHNAME, u"An invalid directory pathname was passed.");
    std::shared_ptr<const DirDomain> d;
    if (HRESULT hr = Connect(d); FAILED(hr)) return hr;
    if (!ServerKnown(*d, server)) return RaiseAdsError(kServerDown, u"The server is not operational.");
    if (HRESULT hr = CheckCredentials(*d, user, password); FAILED(hr)) return hr;
    DirObject object;
    if (HRESULT hr = Resolve(*d, dn, object); FAILED(hr))
        return RaiseAdsError(hr, u"There is no such object on the server.");
    // The object takes its own copies of the server name and the resolved record, so it does not
    // depend on d, which is released on return.
    auto* o = new CDirObject(server, object);
    HRESULT hr = o->QueryInterface(riid, ppObject);
    o->Release();
    return hr;
}

HRESULT WINAPI ADsGetObject(LPCWSTR path, REFIID riid, void** ppObject) {
    return ADsOpenObject(path, nullptr, nullptr, ADS_SECURE_AUTHENTICATION, riid, ppObject);
}

// Reading does not clear the record, so repeated calls give the same answer. Only lpError is
// required; either text buffer may be null or have length 0 and is then skipped.
HRESULT WINAPI ADsGetLastError(LPDWORD lpError, LPWSTR errBuf, DWORD errLen, LPWSTR nameBuf, DWORD nameLen) {
    if (!lpError) return E_POINTER;
    *lpError = t_lastError.code;
    auto copy = [](const std::u16string& s, LPWSTR buf, DWORD len) {
        if (!buf || !len) return;
        // Lengths count characters including the terminator. A buffer of 10 receives at most 9
        // characters and a null, so longer text is cut but still terminated.
        size_t n = std::min<size_t>(s.size(), len - 1);
        std::memcpy(buf, s.data(), n * sizeof(WCHAR));
        buf[n] = 0;
    };
    copy(t_lastError.text, errBuf, errLen);
    copy(t_lastError.provider, nameBuf, nameLen);
    return S_OK;
}

void WINAPI ADsSetLastError(DWORD err, LPCWSTR text, LPCWSTR provider) {
    t_lastError = AdsError{err, text ? text : u"", provider ? provider : u""};
}

LPVOID WINAPI AllocADsMem(DWORD cb) {
    // A request for 0 bytes is raised to 1 so that it still yields a distinct block, and null is
    // left to mean failure. The memory is zeroed.
    return LocalAlloc(LMEM_ZEROINIT, cb ? cb : 1);
}
BOOL WINAPI FreeADsMem(LPVOID p) {
    if (p) LocalFree(p);
    return TRUE;
}
LPWSTR WINAPI AllocADsStr(LPCWSTR s) {
    // The string must come from the same local heap as AllocADsMem, because FreeADsStr passes it
    // on to LocalFree. A null input gives null, which the free functions accept.
    return s ? LocalString(s) : nullptr;
}
BOOL WINAPI FreeADsStr(LPWSTR s) {
    return FreeADsMem(s);
}
