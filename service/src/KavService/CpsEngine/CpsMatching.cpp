// Platform matching: each "Platform" block of an object is tested against this machine (version,
// language, bitness, product type, an environment variable, the computer's unit in the
// directory), and every block that matches has its items built, in document order. An object
// that no block matches stays in its group without a handler and the reading goes on: one
// machine's lack of a block is no fault of the definition file.
#include "CpsEngine/CpsSchema.h"

#include <memory>

#include "Common/CpsVocabulary.h"
#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Common/SystemQueries.h"
#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsXml.h"

namespace {

// Only logs. Each caller picks its own return code, so adding a call here never ends the reading
// by itself.
void Fail(const CString& sText) {
    LogError(sText);
}

// The machine as the service process sees it.
class CMachineFacts : public ICpsMachineFacts {
public:
    // Gives major and minor version as text, for example "10.0". The list test compares whole
    // strings, so an alternative of "10" does not match it.
    CString OSVersion() override {
        const OSVERSIONINFOEXW info = KavConfig::GetInstance().GetOSVersionInfo();
        return Formatted(TEXT("%d.%d"), (int)info.dwMajorVersion, (int)info.dwMinorVersion);
    }
    DWORD Language(CString* psName) override { return GetSystemLanguageISO639(psName); }
    BOOL Architecture(WORD* pnArchitecture) override {
        // The native call reports the system's processor even when a 32-bit process runs under
        // WOW64, where GetSystemInfo would report x86. It returns nothing, hence the constant TRUE
        // below.
        SYSTEM_INFO info{};
        GetNativeSystemInfo(&info);
        *pnArchitecture = info.wProcessorArchitecture;
        return TRUE;
    }
    CString OSType() override {
        // The session test comes first, so a terminal server session is "terminalserver" whatever
        // the product type is. Otherwise everything but a workstation, domain controllers
        // included, is "server".
        if (IsRunningInTerminalServerSession(static_cast<DWORD>(-1))) return TEXT("terminalserver");
        return KavConfig::GetInstance().GetOSVersionInfo().wProductType == VER_NT_WORKSTATION ? TEXT("client")
                                                                                              : TEXT("server");
    }
    DWORD EnvironmentVariable(const CString& sName, CString* psValue) override {
        psValue->Empty();
        DWORD nSize = 256;
        // The value can change between two calls, so the size learned from one call may be too
        // small for the next. The limit of four keeps a value that keeps growing from holding the
        // loop forever.
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[nSize]);
            if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
            // GetEnvironmentVariableW returns 0 both for a failure and for a variable set to empty
            // text. With the last error cleared first, a code found afterwards means failure, and
            // no code means an empty value.
            SetLastError(ERROR_SUCCESS);
            const DWORD n = GetEnvironmentVariableW(sName, buffer.get(), nSize);
            if (n == 0) {
                const DWORD rc = GetLastError();
                if (rc != ERROR_SUCCESS) return rc;
            }
            // On success n excludes the terminator; when the buffer is too small it is the size
            // needed, terminator included. A value of 300 characters first gives 301, which is not
            // below 256, so the buffer grows to 302 and the second call returns 300.
            if (n < nSize) {
                *psValue = CString(buffer.get(), static_cast<int>(n));
                return ERROR_SUCCESS;
            }
            nSize = n + 1;
        }
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // Needs COM initialised on the calling thread. pbCreated separates a system info object that
    // could not be created from a name that could not be read, because ProcessObject answers the
    // two differently.
    HRESULT ComputerDN(CString* psName, BOOL* pbCreated) override {
        psName->Empty();
        CCpsComRef<IADsADSystemInfo> info;
        HRESULT hr =
            CoCreateInstance(CLSID_ADSystemInfo, nullptr, CLSCTX_INPROC_SERVER, IID_IADsADSystemInfo, info.OutVoid());
        *pbCreated = SUCCEEDED(hr) && info;
        if (!*pbCreated) return FAILED(hr) ? hr : E_POINTER;
        CCpsBstr name;
        hr = info->get_ComputerName(name.Out());
        if (SUCCEEDED(hr)) *psName = name.Text();
        return hr;
    }
};

// Removes spaces inside the list as well as around it, so "10.0 | 6.1" becomes "10.0|6.1". The
// unit lists are not passed through here, since a unit's name may itself contain spaces.
CString WithoutBlanks(CString sText) {
    sText.Remove(TEXT(' '));
    return sText;
}

// Where each RDN of a distinguished name begins: after every "," that no "\" escapes.
CArray<int, int> RdnStarts(const CString& sDN) {
    CArray<int, int> starts;
    // The first component has no comma before it. The result therefore holds at least one start,
    // even for an empty name.
    starts.Add(0);
    for (int i = 0; i < sDN.GetLength(); ++i) {
        // Skips the escaped character too, so its comma starts nothing: "OU=A\,B,DC=x" gives the
        // starts 0 and 8, not 6.
        if (sDN[i] == TEXT('\\')) {
            ++i;
            continue;
        }
        if (sDN[i] == TEXT(',')) starts.Add(i + 1);
    }
    return starts;
}

// An RDN is a unit when its type, white space aside, is "OU" (attribute types ignore case).
BOOL IsUnitRdn(const CString& sDN, int nStart) {
    CString sRdn = sDN.Mid(nStart);
    sRdn.TrimLeft();
    return sRdn.GetLength() >= 3 && sRdn.Left(3).CompareNoCase(TEXT("OU=")) == 0;
}

// The variable an "EnvironmentVariable" alternative names ("%" dropped) and the value it expects:
// the text is cut at each run of "=", and only the first two parts count.
void SplitEnvironmentAlternative(const CString& sAlternative, CString* psName, CString* psValue) {
    // Traced with "%NAME%==x=y": the cut is at 6, the name becomes "NAME", the run of "=" ends at
    // 8, and the value is "x" because the next "=" closes it.
    const int nCut = sAlternative.Find(TEXT('='));
    *psName = nCut < 0 ? sAlternative : sAlternative.Left(nCut);
    psName->Remove(TEXT('%'));
    psValue->Empty();
    // An alternative without "=" leaves the expected value empty, so it matches only a variable
    // that exists and holds empty text.
    if (nCut < 0) return;
    int nStart = nCut;
    while (nStart < sAlternative.GetLength() && sAlternative[nStart] == TEXT('=')) ++nStart;
    const int nEnd = sAlternative.Find(TEXT('='), nStart);
    *psValue = nEnd < 0 ? sAlternative.Mid(nStart) : sAlternative.Mid(nStart, nEnd - nStart);
}

// A "|" list of "name==value" alternatives; a variable the environment lacks does not match.
BOOL EnvironmentMatches(ICpsMachineFacts* pFacts, const CString& sList) {
    int nAt = 0;
    // Tokenize sets nAt to -1 once the list is used up. The loop tests that position and not the
    // token, so that a token left empty by Trim does not end it.
    for (CString sToken = sList.Tokenize(TEXT("|"), nAt); nAt >= 0; sToken = sList.Tokenize(TEXT("|"), nAt)) {
        sToken.Trim();
        if (sToken.IsEmpty()) continue;
        CString sName, sExpected, sActual;
        SplitEnvironmentAlternative(sToken, &sName, &sExpected);
        if (DWORD rc = pFacts->EnvironmentVariable(sName, &sActual)) {
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("CCPSSchema::ProcessObject: Environment variable <%s> could not be read (%d): "
                                      "alternative <%s> does not match."),
                                 (LPCWSTR)sName, (int)rc, (LPCWSTR)sToken));
            // An unreadable variable rules out this alternative only; a later one in the list can
            // still match.
            continue;
        }
        // Case is ignored here, unlike in IsValueInDelimitedList, whose comparison is exact.
        if (sActual.CompareNoCase(sExpected) == 0) return TRUE;
    }
    return FALSE;
}

// NoMatch passes over one platform block, while End stops the reading of the whole object and
// makes ProcessObject return the code left in nEnd.
enum class Verdict { Match, NoMatch, End };

}  // namespace

// True when one alternative, trimmed at both ends, equals the value exactly, case included. Blank
// alternatives are skipped, so an empty value matches no list.
BOOL IsValueInDelimitedList(CCPSSchema*, const CString& sList, const CString& sValue) {
    int nAt = 0;
    for (CString sToken = sList.Tokenize(TEXT("|"), nAt); nAt >= 0; sToken = sList.Tokenize(TEXT("|"), nAt)) {
        sToken.Trim();
        // A blank alternative is a slip of the pen, not the end of the list.
        if (sToken.IsEmpty()) continue;
        if (sToken == sValue) return TRUE;
    }
    return FALSE;
}

// Drops the components before the first unit: "CN=PC1,OU=Sales,OU=Berlin,DC=corp,DC=local" becomes
// "OU=Sales,OU=Berlin,DC=corp,DC=local". A name without a unit comes back whole.
CString CpsComputerOU(const CString& sDN) {
    const CArray<int, int> starts = RdnStarts(sDN);
    for (INT_PTR i = 0; i < starts.GetSize(); ++i)
        if (IsUnitRdn(sDN, starts[i])) return sDN.Mid(starts[i]);
    return sDN;
}

// Matches the computer's own unit or one above it. For "OU=Sales,OU=Berlin,DC=corp,DC=local" the
// list may name that text, "OU=Berlin,DC=corp,DC=local" or "DC=corp,DC=local", but "DC=local"
// alone is not tried.
BOOL CpsOUTreeMatches(const CString& sList, const CString& sDN) {
    const CString sCut = CpsComputerOU(sDN);
    const CArray<int, int> starts = RdnStarts(sCut);
    if (IsValueInDelimitedList(nullptr, sList, sCut)) return TRUE;
    // Each shorter tail of two components or more; the last component alone is never a unit.
    for (INT_PTR i = 1; i + 1 < starts.GetSize(); ++i)
        if (IsValueInDelimitedList(nullptr, sList, sCut.Mid(starts[i]))) return TRUE;
    return FALSE;
}

// Stores the object's own switches, then takes its blocks one by one. All conditions set within a
// block must hold, while one matching alternative satisfies a condition. Several blocks may match,
// and each adds its items to the same object.
DWORD CCPSSchema::ProcessObject(IXMLDOMElement* pElement, CCPSObject* pObject) {
    static CMachineFacts s_machine;
    // Facts supplied through m_pFacts take precedence over the real machine. The shared default is
    // a static without data members, so calls leave nothing behind in it.
    ICpsMachineFacts* pFacts = m_pFacts ? m_pFacts : &s_machine;
    // Success until a block fails: an object that no block matches is kept without a handler.
    DWORD status = ERROR_SUCCESS;

    BYTE switches[3] = {CPS_SWITCH_NOT_SET, CPS_SWITCH_NOT_SET, CPS_SWITCH_NOT_SET};
    if (DWORD rc = ReadVirtualizationBlock(pElement, TEXT("CCPSSchema::ProcessObject"), switches)) return rc;
    pObject->SetProgramFilesEnvVarVirtualization(switches[0]);
    pObject->SetWinDirEnvVarVirtualization(switches[1]);
    pObject->SetUserProfileEnvVarVirtualization(switches[2]);

    CCpsComRef<IXMLDOMNodeList> platforms;
    long nPlatforms = 0;
    // This search covers descendants at any depth, not just direct children. Finding none is no
    // error: the count is 0, the loop does not run and success is returned.
    if (FAILED(pElement->getElementsByTagName(g_cpsDefinition.Platform, platforms.Out())) || !platforms ||
        FAILED(platforms->get_length(&nPlatforms))) {
        Fail(TEXT("CCPSSchema::ProcessObject: Pointer to child nodes is NULL."));
        return ERROR_INVALID_DATA;
    }
    for (long i = 0; i < nPlatforms; ++i) {
        CCpsComRef<IXMLDOMNode> node;
        CCpsComRef<IXMLDOMElement> platform;
        HRESULT hr = platforms->get_item(i, node.Out());
        if (SUCCEEDED(hr)) platform.Attach(CpsAsElement(node.Get()));
        if (!platform) {
            Fail(Formatted(TEXT("CCPSSchema::ProcessObject: Failed to get child node #%d, error code: %d"), (int)i,
                           (int)hr));
            return 1;
        }
        // Reads one condition's value: S_FALSE when the block sets none.
        DWORD nEnd = ERROR_SUCCESS;
        // A failed read is logged and sets nEnd to 1 here, so the conditions below need only
        // return End. They must still tell S_OK from S_FALSE, as both pass the FAILED test.
        auto value = [&](BSTR bstrName, LPCWSTR pszName, CString* psValue) -> HRESULT {
            HRESULT hrRead = CpsAttribute(platform.Get(), bstrName, psValue);
            if (FAILED(hrRead)) {
                Fail(Formatted(TEXT("CCPSSchema::ProcessObject: Failed to read %s attribute of platform #%d, error "
                                    "code: %d"),
                               pszName, (int)i, (int)hrRead));
                nEnd = 1;
            }
            return hrRead;
        };
        // Checks stop at the first condition that does not hold, so the directory, asked last, is
        // queried only for blocks that passed all the others. Every path that returns End must
        // have nEnd set as intended, since it starts as success.
        auto test = [&]() -> Verdict {
            CString sValue;
            HRESULT hrValue = value(g_cpsDefinition.OSVersionNumber, TEXT("OSVersionNumber"), &sValue);
            if (FAILED(hrValue)) return Verdict::End;
            if (hrValue == S_OK && !IsValueInDelimitedList(this, WithoutBlanks(sValue), pFacts->OSVersion()))
                return Verdict::NoMatch;

            hrValue = value(g_cpsDefinition.OSLanguage, TEXT("OSLanguage"), &sValue);
            if (FAILED(hrValue)) return Verdict::End;
            if (hrValue == S_OK) {
                CString sLanguage;
                if (DWORD rc = pFacts->Language(&sLanguage)) {
                    Fail(Formatted(TEXT("CCPSSchema::ProcessObject: GetSystemLanguageISO639 failed with: %d"), (int)rc));
                    // A language that cannot be read fails the object with the reader's own code,
                    // unlike the architecture cases below.
                    nEnd = rc;
                    return Verdict::End;
                }
                if (!IsValueInDelimitedList(this, WithoutBlanks(sValue), sLanguage)) return Verdict::NoMatch;
            }

            hrValue = value(g_cpsDefinition.OSBitness, TEXT("OSBitness"), &sValue);
            if (FAILED(hrValue)) return Verdict::End;
            if (hrValue == S_OK) {
                WORD nArchitecture = 0;
                if (!pFacts->Architecture(&nArchitecture)) {
                    Fail(TEXT("CCPSSchema::ProcessObject: GetNativeSystemInfo failed!"));
                    // status is still success at this point, because a failed ProcessPlatform
                    // returns at once. The object's remaining blocks are thus left unread without
                    // the caller seeing an error.
                    nEnd = status;
                    return Verdict::End;
                }
                // Only these two architectures have a bitness word in the definition. Any other
                // one ends the object's reading, but only when a block that sets OSBitness gets
                // this far.
                if (nArchitecture != PROCESSOR_ARCHITECTURE_AMD64 && nArchitecture != PROCESSOR_ARCHITECTURE_INTEL) {
                    Fail(Formatted(TEXT("CCPSSchema::ProcessObject: GetNativeSystemInfo returned unsupported / unknown "
                                        "processor architecture: %d"),
                                   (int)nArchitecture));
                    nEnd = status;
                    return Verdict::End;
                }
                const LPCWSTR pszBitness = nArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? TEXT("x64") : TEXT("x86");
                if (!IsValueInDelimitedList(this, WithoutBlanks(sValue), pszBitness)) return Verdict::NoMatch;
            }

            hrValue = value(g_cpsDefinition.OSType, TEXT("OSType"), &sValue);
            if (FAILED(hrValue)) return Verdict::End;
            if (hrValue == S_OK && !IsValueInDelimitedList(this, WithoutBlanks(sValue), pFacts->OSType()))
                return Verdict::NoMatch;

            hrValue = value(g_cpsDefinition.EnvironmentVariable, TEXT("EnvironmentVariable"), &sValue);
            if (FAILED(hrValue)) return Verdict::End;
            // Without "==" anywhere the attribute places no condition.
            if (hrValue == S_OK && sValue.Find(TEXT("==")) >= 0 && !EnvironmentMatches(pFacts, sValue))
                return Verdict::NoMatch;

            // The first pass tests the exact unit, the second the unit tree. A block that sets
            // both must satisfy both, and the computer's name is fetched anew for each.
            for (int tree = 0; tree < 2; ++tree) {
                hrValue = tree ? value(g_cpsDefinition.ADComputerOUTree, TEXT("ADComputerOUTree"), &sValue)
                               : value(g_cpsDefinition.ADComputerOU, TEXT("ADComputerOU"), &sValue);
                if (FAILED(hrValue)) return Verdict::End;
                if (hrValue != S_OK) continue;
                CString sDN;
                BOOL bCreated = FALSE;
                const HRESULT hrName = pFacts->ComputerDN(&sDN, &bCreated);
                // No system info object ends the reading with success, whereas an object that
                // cannot give the name, tested next, ends it with 1.
                if (!bCreated) {
                    Fail(Formatted(TEXT("CCPSSchema::ProcessObject: Could not create a system info instance, error "
                                        "code: %d"),
                                   (int)hrName));
                    nEnd = status;
                    return Verdict::End;
                }
                if (FAILED(hrName)) {
                    Fail(TEXT("CCPSSchema::ProcessObject: Failed to obtain the computer name!"));
                    nEnd = 1;
                    return Verdict::End;
                }
                // With "OU=Berlin,DC=corp,DC=local" in the list, a computer in the unit Sales
                // below Berlin matches as a tree but not as an exact unit.
                const BOOL bMatch = tree ? CpsOUTreeMatches(sValue, sDN)
                                         : IsValueInDelimitedList(this, sValue, CpsComputerOU(sDN));
                if (!bMatch) return Verdict::NoMatch;
            }
            return Verdict::Match;
        };
        const Verdict verdict = test();
        if (verdict == Verdict::End) return nEnd;
        if (verdict == Verdict::NoMatch) continue;
        status = ProcessPlatform(platform.Get(), pObject);
        // The first block that fails to build ends the object, and later blocks are not tested.
        // This also keeps status at success whenever the loop goes on.
        if (status != ERROR_SUCCESS) {
            Fail(TEXT("CCPSSchema::ProcessObject: A call to ProcessPlatform failed with: ") + GetErrorMessageText(status));
            return status;
        }
    }
    return status;
}

// Hands each child element to the reader for its name, ignoring case, in document order. An
// element with another name is passed over without an error, and the first reader that fails ends
// the block.
DWORD CCPSSchema::ProcessPlatform(IXMLDOMElement* pElement, CCPSObject* pObject) {
    BYTE switches[3] = {CPS_SWITCH_NOT_SET, CPS_SWITCH_NOT_SET, CPS_SWITCH_NOT_SET};
    // These are the block's own switches, separate from those ProcessObject stored on the object.
    // Only the two registry readers receive them.
    if (DWORD rc = ReadVirtualizationBlock(pElement, TEXT("CCPSSchema::ProcessPlatform"), switches)) return rc;
    CCpsComRef<IXMLDOMNodeList> children;
    long nCount = 0;
    if (FAILED(pElement->get_childNodes(children.Out())) || !children || FAILED(children->get_length(&nCount))) {
        Fail(TEXT("CCPSSchema::ProcessPlatform: Pointer to child nodes is NULL."));
        return ERROR_INVALID_DATA;
    }
    for (long i = 0; i < nCount; ++i) {
        CCpsComRef<IXMLDOMNode> node;
        if (HRESULT hr = children->get_item(i, node.Out()); FAILED(hr)) {
            Fail(Formatted(TEXT("CCPSSchema::ProcessPlatform: Failed to get child node #%d, error code: %d"), (int)i,
                           (int)hr));
            return 1;
        }
        CCpsComRef<IXMLDOMElement> item;
        item.Attach(CpsAsElement(node.Get()));
        // Child nodes include comments and text, which are no elements and are skipped.
        if (!item) continue;
        const CString sName = CpsNodeName(node.Get());
        DWORD rc = ERROR_SUCCESS;
        LPCWSTR pszReader = nullptr;
        if (sName.CompareNoCase(TEXT("RegValue")) == 0) {
            pszReader = TEXT("ProcessRegistryValue");
            rc = ProcessRegistryValue(item.Get(), pObject, switches[0], switches[1], switches[2]);
        } else if (sName.CompareNoCase(TEXT("RegKey")) == 0) {
            pszReader = TEXT("ProcessRegistryKey");
            rc = ProcessRegistryKey(item.Get(), pObject, switches[0], switches[1], switches[2]);
        } else if (sName.CompareNoCase(TEXT("File")) == 0) {
            pszReader = TEXT("ProcessFile");
            rc = ProcessFile(item.Get(), pObject);
        } else if (sName.CompareNoCase(TEXT("Folder")) == 0) {
            pszReader = TEXT("ProcessFolder");
            rc = ProcessFolder(item.Get(), pObject);
        } else if (sName.CompareNoCase(TEXT("Wallpaper")) == 0) {
            pszReader = TEXT("ProcessWallpaper");
            rc = ProcessWallpaper(item.Get(), pObject);
        }
        // rc can differ from success only after a branch has run, and each branch sets pszReader
        // first, so the message never formats a null name.
        if (rc != ERROR_SUCCESS) {
            Fail(Formatted(TEXT("CCPSSchema::ProcessPlatform: %s failed with: %d"), pszReader, (int)rc));
            return rc;
        }
    }
    return ERROR_SUCCESS;
}
