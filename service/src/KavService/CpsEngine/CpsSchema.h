// CCPSSchema: one definition set, the groups declared by every definition file ("*.XML") of one
// folder, each object with the handler its matching platform block built, and the exclusion
// lists the items add. Loaded once on the thread that first needs it, then only read by every
// user sharing it through counted references; changed files make the cache load a new set.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "CpsEngine/CpsCompartment.h"

class CCPSSchema;
class CCPSRegistryKeyProperties;

// The path-variable switches of the platform block an item is read from.
struct CpsItemSwitches {
    BYTE nProgramFiles = CPS_SWITCH_NOT_SET;
    BYTE nWinDir = CPS_SWITCH_NOT_SET;
    BYTE nUserProfile = CPS_SWITCH_NOT_SET;
};

// A test's stand-in for the item readers: builds the handler of one item ("RegValue", "RegKey",
// "File", "Folder", "Wallpaper": nType is its handler type code) of a matching platform block and
// gives it to the object (AddCurrentPlatformProperties); a Win32 code. While one is set it reads
// every item in place of the readers.
using PFN_CPS_ITEM_BUILDER = DWORD (*)(CCPSSchema* pSchema, int nType, IXMLDOMElement* pItem, CCPSObject* pObject,
                                       const CpsItemSwitches& switches);
// Process-wide; set before any set loads. Returns the builder it replaced.
PFN_CPS_ITEM_BUILDER SetCpsItemBuilder(PFN_CPS_ITEM_BUILDER pfnBuilder);

// The machine facts platform blocks are compared with; each is asked for afresh per block, as a
// block's test reaches it.
struct ICpsMachineFacts {
    virtual ~ICpsMachineFacts() = default;
    // "%d.%d" of the version the settings captured.
    virtual CString OSVersion() = 0;
    virtual DWORD Language(CString* psName) = 0;
    // FALSE when the system information cannot be read.
    virtual BOOL Architecture(WORD* pnArchitecture) = 0;
    // "client", "server" or "terminalserver".
    virtual CString OSType() = 0;
    // The variable's value, or its read's error (203 when it is not set).
    virtual DWORD EnvironmentVariable(const CString& sName, CString* psValue) = 0;
    // The computer's distinguished name; an HRESULT, with *pbCreated FALSE when the directory's
    // system information object could not be made.
    virtual HRESULT ComputerDN(CString* psName, BOOL* pbCreated) = 0;
};

class CCPSSchema : public CRefCounted {
public:
    explicit CCPSSchema(const CString& sFolder);
    CCPSSchema(const CCPSSchema&) = delete;
    CCPSSchema& operator=(const CCPSSchema&) = delete;
    ~CCPSSchema();

    // Empties the exclusion lists and loads; 0 whatever the load met (the cache publishes the
    // set either way).
    DWORD Initialize();
    // Lists and loads every definition file: the last failure's code, 0 when all were read.
    DWORD Init();
    // Lists the definition files of a definitions folder, in listing order, with a stamp of every
    // file's name, last-write time and size (in any order).
    static DWORD CPSReadSchemaXMLFiles(const CString& sFolder, CStringArray& files, ULONGLONG* pnStamp);
    // Fills the monitored-object list from every group.
    DWORD GetMonitoredObjects();

    // The user's runs over every group, each group under its own lock; one group's failure, a
    // lock that cannot be taken included, never keeps the others from running. The result is the
    // last group failure, or 0.
    // First use of the groups applied before whose store folders were emptied.
    DWORD HandleEmptyCPSStore(CpsUserData* pUser, const CString& sDefaultProfileFolder);
    // The logon import of the groups that need it.
    DWORD DoLogon(CpsUserData* pUser);
    // The export of the changed groups; only a successful export stamps LastWrite.
    DWORD DoLogOff(CpsUserData* pUser, const CStringArray& changedGroups);

    // Reads the root, global settings and groups of the current document.
    DWORD AddCompartmentsToList(const CString& sFile, CStringArray& groupGUIDs);
    DWORD ProcessCompartment(IXMLDOMElement* pGroup, CCPSCompartment* pCompartment, BYTE nProgramFiles,
                             BYTE nWinDir, BYTE nUserProfile);
    DWORD ProcessObject(IXMLDOMElement* pElement, CCPSObject* pObject);
    DWORD ProcessPlatform(IXMLDOMElement* pElement, CCPSObject* pObject);
    DWORD ProcessRegistryValue(IXMLDOMElement* pItem, CCPSObject* pObject, BYTE nProgramFiles, BYTE nWinDir,
                               BYTE nUserProfile);
    DWORD ProcessRegistryKey(IXMLDOMElement* pItem, CCPSObject* pObject, BYTE nProgramFiles, BYTE nWinDir,
                             BYTE nUserProfile);
    // A key's default block, or a default sub-key below it, into the key handler.
    DWORD ReadRegistryKeyDefaultValues(IXMLDOMElement* pElement, CCPSObject* pObject,
                                       CCPSRegistryKeyProperties* pKey);
    DWORD ProcessFile(IXMLDOMElement* pItem, CCPSObject* pObject);
    DWORD ProcessFolder(IXMLDOMElement* pItem, CCPSObject* pObject);
    DWORD ProcessWallpaper(IXMLDOMElement* pItem, CCPSObject* pObject);

    // The facts the platform blocks are matched with; the machine's own unless a caller gives
    // others (not owned; it must outlive the load).
    void SetMachineFacts(ICpsMachineFacts* pFacts) { m_pFacts = pFacts; }

    const CString& GetFolder() const { return m_sFolder; }
    INT_PTR GetFileCount() const { return m_aFiles.GetSize(); }

    CList<CCPSCompartment*> m_lCompartments;  // owned, files in listing order, groups in document order
    CList<CCPSMonitoredObject> m_lMonitoredObjects;
    CList<CString> m_lFolderExclusions;
    CList<CString> m_lFileExclusions;
    CList<CString> m_lRegistryKeyExclusions;
    CList<CString> m_lRegistryValueExclusions;
    CString m_sFolder;  // the cache's key
    CStringArray m_aFiles;
    CStringArray m_aFileGUIDs;
    ULONGLONG m_nFilesStamp = 0;  // 0 when no file was found
    LONG m_nRecheck = 0;          // set and cleared by the cache under its lock

private:
    DWORD LoadFile(const CString& sFile, CStringArray& groupGUIDs);
    // 13 when the schema the current document names for itself lies on another computer or
    // outside the definitions folder; else 0, with whether it names one.
    DWORD CheckOwnSchemaLocation(const CString& sFile, BOOL* pbNamed);
    // FALSE when the file is to be skipped, with the code to record (0 for a file that only
    // failed validation).
    BOOL ValidateWithInstalledSchema(const CString& sFile, DWORD* pnRecord);
    DWORD ReadGroupsOfFile(IXMLDOMElement* pRoot, const CString& sFile, CStringArray& groupGUIDs,
                           const BYTE defaults[3]);
    DWORD BuildItem(int nType, IXMLDOMElement* pItem, CCPSObject* pObject, const CpsItemSwitches& switches);
    // Whether a test builder reads the items in place of the readers.
    BOOL ItemBuilderSet() const;

    IXMLDOMDocument2* m_pDocument = nullptr;  // only while one file is read
    ICpsMachineFacts* m_pFacts = nullptr;
};

// Reads the "Virtualization" children of an element into three switches (program files, Windows
// folder, profiles directory): "DoNotVirtualize" sets off, "Virtualize" on; 1 or 13 after a line
// naming the caller when the DOM fails.
DWORD ReadVirtualizationBlock(IXMLDOMElement* pElement, LPCWSTR pszCaller, BYTE switches[3]);
// Whether the "|"-separated list holds the value (exact comparison). Empty alternatives and
// alternatives of blanks only are passed over.
BOOL IsValueInDelimitedList(CCPSSchema* pSchema, const CString& sList, const CString& sValue);
// The computer's place in the directory: its distinguished name from the first RDN that is an
// organisational unit ("OU=...") on; the whole name when it has none.
CString CpsComputerOU(const CString& sDN);
// Whether the list names the computer's unit or a unit or domain part above it: the cut name and
// each shorter tail of two components or more are tested.
BOOL CpsOUTreeMatches(const CString& sList, const CString& sDN);
// A folder item's exclusion entry of the set: the folder handler's path, "\" and the text; the
// text alone when the path is empty.
CString CPSFolderExclusionEntry(const CString& sFolderPath, const CString& sExclude);
