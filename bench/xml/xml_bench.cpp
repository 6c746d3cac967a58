// XML benchmark. Load of a Data.xml-shaped document (OBJECTS objects of one key with 20 values;
// 1,000 objects is about 1.3 MB, 100 about 130 KB) three ways, each followed by the walk the
// store data file does (every Object by tag name, its Guid, its children's names, each value's
// Name, Data and Type texts): the facade (CoCreateInstance of the DOM 6.0 document, load from
// the machine's file), raw libxml2 (xmlReadMemory with default options, no blanks removed) and
// pugixml's load_buffer (the floor). Then save: the facade's identity transform and save against
// libxml2's indented save of the same document to a host file, twice: of the document as
// libxml2 parses it by default (whitespace text kept, so libxml2 leaves most of it unindented and
// writes about the input's 1.5 MB) and of the tree the facade holds (whitespace text dropped, so
// both write the same indented 2.3 MB). Then the save's file part alone,
// the text of the saved document written both ways: as the facade's save puts it in place (a new
// file through the files area, flushed, renamed over the old one with write-through) and as
// libxml2's save writes it (a host file truncated and written, no flush), so the save's ratio can
// be given with and without what durability costs.
// Times are the thread's CPU time. Two orders: each side in a fresh process (one cold load, then the median of 5 warm ones), and
// all sides alternating in one process (first and reversed order in turn), as an allocator warmed
// or cooled by the other side changes a parse several-fold.
// Usage: bench_xml [--rounds R] [--objects N] [--dir D]
//        bench_xml --child facade|raw|pugi|save-facade|save-raw|save-raw-same|file-replace|file-plain FILE DIR [WARM] (one side, for
//        profiling: WARM warm runs after the cold one, 5 unless given)
#include <libxml/parser.h>
#include <libxml/xmlsave.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "common/sidebyside.h"
#include "core/core.h"
#include "kavplatform.h"

#ifdef KAV_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

using kav::bench::Stats;

namespace {

// The calling thread's CPU time (user + system): on the shared build machine, steadier than wall
// time, which counts the waits for a core; the files area's writes run on this thread.
struct ThreadCpu {
    static double Now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
};
using TimePoint = double;
struct Clock {
    static TimePoint now() { return ThreadCpu::Now(); }
};
double Seconds(TimePoint a, TimePoint b) {
    return b - a;
}

constexpr int kValuesPerObject = 20;

std::string MakeDocument(int objects) {
    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Group>\n";
    for (int o = 0; o < objects; ++o) {
        char guid[64];
        std::snprintf(guid, sizeof(guid), "{%08X-1A2B-4C3D-8E9F-%012X}", o * 2654435761u, o);
        s << "  <Object Guid=\"" << guid << "\">\n    <Key>\n      <Name>Software\\Vendor\\App" << o
          << "</Name>\n";
        for (int v = 0; v < kValuesPerObject; ++v)
            s << "<Value><Name>S" << v << "</Name><Data>" << (o * 31 + v) * 7919 % 10000
              << "</Data><Type>Integer</Type></Value>\n";
        s << "    </Key>\n  </Object>\n";
    }
    s << "</Group>\n";
    return s.str();
}

// ---- The walk, three times ------------------------------------------------------------------------

size_t g_sink = 0;  // keeps the walks' results alive

template <class T>
struct Ptr {
    T* p = nullptr;
    ~Ptr() {
        if (p) p->Release();
    }
    T** operator&() {
        if (p) p->Release();
        p = nullptr;
        return &p;
    }
    T* operator->() const { return p; }
};

size_t TakeLength(BSTR b) {
    size_t n = SysStringLen(b);
    SysFreeString(b);
    return n;
}

void WalkChildren(IXMLDOMNode* parent, int depth) {
    Ptr<IXMLDOMNodeList> list;
    parent->get_childNodes(&list);
    Ptr<IXMLDOMNode> child;
    while (list->nextNode(&child) == S_OK) {
        BSTR name = nullptr;
        child->get_nodeName(&name);
        bool isValue = std::u16string_view(name, SysStringLen(name)) == u"Value";
        g_sink += TakeLength(name);
        if (depth == 0) {
            WalkChildren(child.p, 1);
        } else if (isValue) {
            Ptr<IXMLDOMNodeList> parts;
            child->get_childNodes(&parts);
            Ptr<IXMLDOMNode> part;
            while (parts->nextNode(&part) == S_OK) {
                BSTR n = nullptr, t = nullptr;
                part->get_nodeName(&n);
                part->get_text(&t);
                g_sink += TakeLength(n) + TakeLength(t);
            }
        } else {
            BSTR t = nullptr;
            child->get_text(&t);
            g_sink += TakeLength(t);
        }
    }
}

void WalkFacade(IXMLDOMDocument2* doc) {
    Ptr<IXMLDOMNodeList> objects;
    BSTR tag = SysAllocString(u"Object"), guid = SysAllocString(u"Guid");
    doc->getElementsByTagName(tag, &objects);
    Ptr<IXMLDOMNode> node;
    while (objects->nextNode(&node) == S_OK) {
        Ptr<IXMLDOMElement> e;
        node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&e));
        VARIANT v;
        e->getAttribute(guid, &v);
        g_sink += SysStringLen(v.bstrVal);
        VariantClear(&v);
        WalkChildren(node.p, 0);
    }
    SysFreeString(tag);
    SysFreeString(guid);
}

void WalkRawChildren(xmlNodePtr parent, int depth) {
    for (xmlNodePtr c = parent->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        g_sink += std::strlen(reinterpret_cast<const char*>(c->name));
        bool isValue = std::strcmp(reinterpret_cast<const char*>(c->name), "Value") == 0;
        if (depth == 0) {
            WalkRawChildren(c, 1);
        } else if (isValue) {
            for (xmlNodePtr p = c->children; p; p = p->next) {
                if (p->type != XML_ELEMENT_NODE) continue;
                xmlChar* t = xmlNodeGetContent(p);
                g_sink += std::strlen(reinterpret_cast<const char*>(p->name)) + std::strlen(reinterpret_cast<const char*>(t));
                xmlFree(t);
            }
        } else {
            xmlChar* t = xmlNodeGetContent(c);
            g_sink += std::strlen(reinterpret_cast<const char*>(t));
            xmlFree(t);
        }
    }
}

void WalkRaw(xmlDocPtr doc) {
    std::vector<xmlNodePtr> objects;
    std::function<void(xmlNodePtr)> collect = [&](xmlNodePtr n) {
        for (xmlNodePtr c = n->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            if (std::strcmp(reinterpret_cast<const char*>(c->name), "Object") == 0) objects.push_back(c);
            collect(c);
        }
    };
    collect(reinterpret_cast<xmlNodePtr>(doc));
    for (xmlNodePtr o : objects) {
        xmlChar* g = xmlGetProp(o, reinterpret_cast<const xmlChar*>("Guid"));
        g_sink += std::strlen(reinterpret_cast<const char*>(g));
        xmlFree(g);
        WalkRawChildren(o, 0);
    }
}

#ifdef KAV_HAVE_PUGIXML
void WalkPugi(const pugi::xml_document& doc) {
    std::vector<pugi::xml_node> objects;
    std::function<void(pugi::xml_node)> collect = [&](pugi::xml_node n) {
        for (pugi::xml_node c : n.children()) {
            if (c.type() != pugi::node_element) continue;
            if (std::strcmp(c.name(), "Object") == 0) objects.push_back(c);
            collect(c);
        }
    };
    collect(doc);
    for (pugi::xml_node o : objects) {
        g_sink += std::strlen(o.attribute("Guid").value());
        for (pugi::xml_node key : o.children()) {
            g_sink += std::strlen(key.name());
            for (pugi::xml_node c : key.children()) {
                g_sink += std::strlen(c.name());
                if (std::strcmp(c.name(), "Value") == 0) {
                    for (pugi::xml_node p : c.children()) g_sink += std::strlen(p.name()) + std::strlen(p.child_value());
                } else {
                    g_sink += std::strlen(c.child_value());
                }
            }
        }
    }
}
#endif

// ---- Sides --------------------------------------------------------------------------------------------

std::string ReadHost(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// One side: prepare() untimed, run() timed. Everything the sides need lives here.
struct Sides {
    std::string bytes;
    std::string hostOut;
    IXMLDOMDocument2* facadeDoc = nullptr;  // the loaded document the facade's save starts from
    xmlDocPtr rawDoc = nullptr;
    xmlDocPtr rawDocSame = nullptr;  // without whitespace text, as the facade's tree

    double Facade() {
        IXMLDOMDocument2* doc = nullptr;
        auto t0 = Clock::now();
        CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                         reinterpret_cast<void**>(&doc));
        doc->put_async(VARIANT_FALSE);
        doc->put_validateOnParse(VARIANT_FALSE);
        VARIANT path;
        VariantInit(&path);
        path.vt = VT_BSTR;
        path.bstrVal = SysAllocString(u"C:\\bench\\Data.xml");
        VARIANT_BOOL ok = VARIANT_FALSE;
        doc->load(path, &ok);
        WalkFacade(doc);
        auto t1 = Clock::now();
        VariantClear(&path);
        if (!ok) std::exit(2);
        doc->Release();
        return Seconds(t0, t1);
    }
    double Raw() {
        auto t0 = Clock::now();
        xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, XML_PARSE_NONET);
        WalkRaw(doc);
        auto t1 = Clock::now();
        if (!doc) std::exit(2);
        xmlFreeDoc(doc);
        return Seconds(t0, t1);
    }
    double Pugi() {
#ifdef KAV_HAVE_PUGIXML
        auto t0 = Clock::now();
        pugi::xml_document doc;
        auto r = doc.load_buffer(bytes.data(), bytes.size());
        WalkPugi(doc);
        auto t1 = Clock::now();
        if (!r) std::exit(2);
        return Seconds(t0, t1);
#else
        return 0;
#endif
    }
    double SaveFacade() {
        static const char16_t kSheet[] =
            u"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            u"<xsl:output method=\"xml\" indent=\"yes\"/><xsl:template match=\"@* | node()\"><xsl:copy>"
            u"<xsl:apply-templates select=\"@* | node()\"/></xsl:copy></xsl:template></xsl:stylesheet>";
        auto t0 = Clock::now();
        IXMLDOMDocument2 *sheet = nullptr, *result = nullptr;
        CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                         reinterpret_cast<void**>(&sheet));
        CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                         reinterpret_cast<void**>(&result));
        BSTR text = SysAllocString(kSheet);
        VARIANT_BOOL ok = VARIANT_FALSE;
        sheet->loadXML(text, &ok);
        VARIANT out;
        VariantInit(&out);
        out.vt = VT_UNKNOWN;
        out.punkVal = result;
        HRESULT hr = facadeDoc->transformNodeToObject(sheet, out);
        VARIANT path;
        VariantInit(&path);
        path.vt = VT_BSTR;
        path.bstrVal = SysAllocString(u"C:\\bench\\Out.xml");
        HRESULT saved = result->save(path);
        auto t1 = Clock::now();
        VariantClear(&path);
        SysFreeString(text);
        sheet->Release();
        result->Release();
        if (FAILED(hr) || FAILED(saved)) std::exit(2);
        return Seconds(t0, t1);
    }
    double SaveRaw(xmlDocPtr doc) {
        auto t0 = Clock::now();
        int n = xmlSaveFormatFileEnc(hostOut.c_str(), doc, "UTF-8", 1);
        auto t1 = Clock::now();
        if (n < 0) std::exit(2);
        return Seconds(t0, t1);
    }
    // The calls the facade's save makes around the text, with the saved text ready.
    double FileReplace() {
        static unsigned serial = 0;
        const std::string tail = "C:\\bench\\~xml-bench-" + std::to_string(++serial) + ".tmp";
        const std::u16string temp(tail.begin(), tail.end());
        constexpr size_t kChunk = 256u << 10;
        auto t0 = Clock::now();
        HANDLE f = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) std::exit(2);
        for (size_t done = 0; done < savedText.size();) {
            DWORD wrote = 0;
            const DWORD n = static_cast<DWORD>(std::min(kChunk, savedText.size() - done));
            if (!WriteFile(f, savedText.data() + done, n, &wrote, nullptr)) std::exit(2);
            done += wrote;
        }
        const BOOL flushed = FlushFileBuffers(f);
        CloseHandle(f);
        const BOOL moved = MoveFileExW(temp.c_str(), u"C:\\bench\\Out.xml", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        auto t1 = Clock::now();
        if (!flushed || !moved) std::exit(2);
        return Seconds(t0, t1);
    }
    // What libxml2's save does with its file: truncate and write, no flush.
    double FilePlain() {
        auto t0 = Clock::now();
        FILE* f = std::fopen(hostOut.c_str(), "wb");
        const bool ok = f && std::fwrite(savedText.data(), 1, savedText.size(), f) == savedText.size();
        const bool closed = f && std::fclose(f) == 0;
        auto t1 = Clock::now();
        if (!ok || !closed) std::exit(2);
        return Seconds(t0, t1);
    }
    std::string savedText;  // the indented text both saves write
};

// A booted machine with the document at C:\bench\Data.xml, the calling thread attached to it and
// COM initialised for the whole of `body`.
int OnBenchMachine(const std::string& dir, const std::string& file, const std::function<int(Sides&)>& body) {
    namespace fs = std::filesystem;
    auto root = fs::path(dir) / ("kav_bench_xml_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "drives" / "C" / "bench");
    std::ofstream(root / "machine.ini") << "[machine]\nComputerName=BENCH\nClock=virtual\n";
    fs::copy_file(file, root / "drives" / "C" / "bench" / "Data.xml");
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) return 1;
    int rc = 1;
    {
        kav::core::CThreadScope scope(machine->CreateProcessObject(kav::core::ProcessParams{u"C:\\bench.exe"}));
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        Sides sides;
        sides.bytes = ReadHost(file);
        sides.hostOut = (root / "raw-out.xml").string();
        sides.rawDoc = xmlReadMemory(sides.bytes.data(), static_cast<int>(sides.bytes.size()), nullptr, nullptr,
                                     XML_PARSE_NONET);
        sides.rawDocSame = xmlReadMemory(sides.bytes.data(), static_cast<int>(sides.bytes.size()), nullptr, nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOBLANKS);
        xmlChar* text = nullptr;
        int textBytes = 0;
        xmlDocDumpFormatMemoryEnc(sides.rawDocSame, &text, &textBytes, "UTF-8", 1);
        sides.savedText.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(textBytes));
        xmlFree(text);
        CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                         reinterpret_cast<void**>(&sides.facadeDoc));
        sides.facadeDoc->put_async(VARIANT_FALSE);
        VARIANT path;
        VariantInit(&path);
        path.vt = VT_BSTR;
        path.bstrVal = SysAllocString(u"C:\\bench\\Data.xml");
        VARIANT_BOOL ok = VARIANT_FALSE;
        sides.facadeDoc->load(path, &ok);
        VariantClear(&path);
        rc = body(sides);
        sides.facadeDoc->Release();
        xmlFreeDoc(sides.rawDoc);
        xmlFreeDoc(sides.rawDocSame);
        CoUninitialize();
    }
    kav::ShutdownMachine(machine);
    machine.reset();
    fs::remove_all(root);
    return rc;
}

double RunSide(Sides& s, const std::string& side) {
    if (side == "facade") return s.Facade();
    if (side == "raw") return s.Raw();
    if (side == "pugi") return s.Pugi();
    if (side == "save-facade") return s.SaveFacade();
    if (side == "file-replace") return s.FileReplace();
    if (side == "file-plain") return s.FilePlain();
    if (side == "save-raw-same") return s.SaveRaw(s.rawDocSame);
    return s.SaveRaw(s.rawDoc);
}

// Child: one cold run ("seconds2"), then the median of `warmRuns` warm ones ("seconds").
int Child(const std::string& side, const std::string& file, const std::string& dir, int warmRuns) {
    return OnBenchMachine(dir, file, [&](Sides& s) {
        double cold = RunSide(s, side);
        std::vector<double> warm;
        for (int i = 0; i < std::max(1, warmRuns); ++i) warm.push_back(RunSide(s, side));
        std::sort(warm.begin(), warm.end());
        std::printf("seconds %.6f\nseconds2 %.6f\nsink %zu\n", warm[warm.size() / 2], cold, g_sink);
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0], dir = std::filesystem::temp_directory_path().string();
    int rounds = 20;
    std::vector<int> sizes = {1000, 100};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--child" && i + 3 < argc)
            return Child(argv[i + 1], argv[i + 2], argv[i + 3], i + 4 < argc ? std::atoi(argv[i + 4]) : 5);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--objects") sizes = {std::atoi(argv[i + 1])};
        if (a == "--dir") dir = argv[i + 1];
    }
    const std::vector<std::string> loads = {"facade", "raw", "pugi"}, saves = {"save-facade", "save-raw", "save-raw-same"},
                                   files = {"file-replace", "file-plain"};
    for (int objects : sizes) {
        std::string file = dir + "/bench_xml_" + std::to_string(getpid()) + "_" + std::to_string(objects) + ".xml";
        std::string doc = MakeDocument(objects);
        std::ofstream(file, std::ios::binary) << doc;
        std::printf("== %d objects x %d values, %zu bytes, %d rounds\n", objects, kValuesPerObject, doc.size(), rounds);

        // Fresh processes, the order turned round every round.
        std::vector<double> warmMedians;  // save-facade, save-raw, file-replace, file-plain
        for (const auto* group : {&loads, &saves, &files}) {
            std::vector<Stats> warm(group->size()), cold(group->size());
            for (int r = 0; r < rounds; ++r) {
                for (size_t k = 0; k < group->size(); ++k) {
                    size_t i = r % 2 ? group->size() - 1 - k : k;
                    auto res = kav::bench::Run({self, "--child", (*group)[i], file, dir});
                    warm[i].Add(res.seconds * 1e3);
                    cold[i].Add(res.seconds2 * 1e3);
                }
            }
            for (size_t i = 0; i < group->size(); ++i)
                std::printf("separate %-12s warm %s | cold %s\n", (*group)[i].c_str(), warm[i].Text("ms").c_str(),
                            cold[i].Text("ms").c_str());
            for (size_t i = 1; i < group->size(); ++i)
                std::printf("separate ratio %s/%s: warm median %.2f, cold median %.2f\n", (*group)[0].c_str(),
                            (*group)[i].c_str(), warm[0].At(0.5) / warm[i].At(0.5), cold[0].At(0.5) / cold[i].At(0.5));
            if (group != &loads)
                for (size_t i = 0; i < group->size(); ++i) warmMedians.push_back(warm[i].At(0.5));
        }
        // The facade's save with libxml2's way of writing its file in place of its own.
        const double withoutReplacement = warmMedians[0] - warmMedians[3] + warmMedians[4];
        std::printf("separate ratio save-facade/save-raw without the file replacement: warm median %.2f (same text: %.2f)\n",
                    withoutReplacement / warmMedians[1], withoutReplacement / warmMedians[2]);

        // One process, sides alternating, first and reversed order in turn.
        OnBenchMachine(dir, file, [&](Sides& s) {
            for (const auto* group : {&loads, &saves, &files}) {
                std::vector<Stats> t(group->size());
                for (size_t k = 0; k < group->size(); ++k) RunSide(s, (*group)[k]);  // warm every side once
                for (int r = 0; r < rounds; ++r)
                    for (size_t k = 0; k < group->size(); ++k) {
                        size_t i = r % 2 ? group->size() - 1 - k : k;
                        t[i].Add(RunSide(s, (*group)[i]) * 1e3);
                    }
                for (size_t i = 0; i < group->size(); ++i)
                    std::printf("alternated %-12s %s\n", (*group)[i].c_str(), t[i].Text("ms").c_str());
                for (size_t i = 1; i < group->size(); ++i)
                    std::printf("alternated ratio %s/%s: min %.2f, median %.2f\n", (*group)[0].c_str(), (*group)[i].c_str(),
                                t[0].At(0) / t[i].At(0), t[0].At(0.5) / t[i].At(0.5));
            }
            return 0;
        });
        std::filesystem::remove(file);
    }
    return 0;
}
