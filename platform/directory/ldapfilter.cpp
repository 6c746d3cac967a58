// LDAP search filters (RFC 4515) for the directory's IDirectorySearch: parsed once (hostile
// text: nesting capped, escapes checked) and matched against directory objects.
#include <memory>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "core/strings.h"
#include "directory/internal.h"

namespace kav::directory {

using core::EqualNoCase;
using security::DirObject;

struct FilterNode {
    enum Op { And, Or, Not, Equal, Present, Substring, Greater, Less, BitAnd, BitOr } op = Equal;
    std::vector<std::shared_ptr<FilterNode>> children;
    std::u16string attr;
    std::u16string value;                // unescaped
    std::vector<std::u16string> pieces;  // substring: initial, any..., final ("" when absent)
};

namespace {

constexpr size_t kMaxFilterDepth = 64;  // nesting of (&(|(!...))) before a filter counts as hostile

class CFilterParser {
public:
    explicit CFilterParser(std::u16string_view t) : m_t(t) {}
    bool Parse(std::shared_ptr<FilterNode>& out) {
        Skip();
        if (!Filter(out, 0)) return false;
        Skip();
        return m_i == m_t.size();
    }

private:
    void Skip() {
        while (m_i < m_t.size() && m_t[m_i] == u' ') ++m_i;
    }
    bool Filter(std::shared_ptr<FilterNode>& out, size_t depth) {
        if (depth > kMaxFilterDepth || m_i >= m_t.size() || m_t[m_i] != u'(') return false;
        ++m_i;
        out = std::make_shared<FilterNode>();
        if (m_i >= m_t.size()) return false;
        char16_t c = m_t[m_i];
        if (c == u'&' || c == u'|' || c == u'!') {
            ++m_i;
            out->op = c == u'&' ? FilterNode::And : c == u'|' ? FilterNode::Or : FilterNode::Not;
            Skip();
            while (m_i < m_t.size() && m_t[m_i] == u'(') {
                std::shared_ptr<FilterNode> child;
                if (!Filter(child, depth + 1)) return false;
                out->children.push_back(child);
                Skip();
            }
            if (out->children.empty() || (out->op == FilterNode::Not && out->children.size() != 1))
                return false;
        } else if (!Item(*out)) {
            return false;
        }
        if (m_i >= m_t.size() || m_t[m_i] != u')') return false;
        ++m_i;
        return true;
    }
    bool Item(FilterNode& n) {
        size_t start = m_i;
        while (m_i < m_t.size() && m_t[m_i] != u'=' && m_t[m_i] != u'<' && m_t[m_i] != u'>' &&
               m_t[m_i] != u'~' && m_t[m_i] != u'(' && m_t[m_i] != u')')
            ++m_i;
        if (m_i >= m_t.size()) return false;
        n.attr = std::u16string(m_t.substr(start, m_i - start));
        // Extensible match: attr:1.2.840.113556.1.4.803:=value (bitwise AND) and ...804 (OR).
        size_t colon = n.attr.find(u':');
        if (colon != std::u16string::npos) {
            std::u16string rule = n.attr.substr(colon + 1);
            n.attr = n.attr.substr(0, colon);
            if (rule == u"1.2.840.113556.1.4.803:")
                n.op = FilterNode::BitAnd;
            else if (rule == u"1.2.840.113556.1.4.804:")
                n.op = FilterNode::BitOr;
            else
                return false;
        } else if (m_t[m_i] == u'>' || m_t[m_i] == u'<' || m_t[m_i] == u'~') {
            n.op = m_t[m_i] == u'>'   ? FilterNode::Greater
                   : m_t[m_i] == u'<' ? FilterNode::Less
                                      : FilterNode::Equal;
            ++m_i;
            if (m_i >= m_t.size() || m_t[m_i] != u'=') return false;
        } else {
            n.op = FilterNode::Equal;
        }
        if (n.attr.empty() || m_t[m_i] != u'=') return false;
        ++m_i;
        // The value runs to the closing parenthesis; "(" and ")" inside must be escaped.
        std::vector<std::u16string> pieces{u""};
        bool star = false;
        while (m_i < m_t.size() && m_t[m_i] != u')') {
            char16_t c = m_t[m_i];
            if (c == u'(') return false;
            if (c == u'*') {
                if (n.op != FilterNode::Equal) return false;
                star = true;
                pieces.push_back(u"");
                ++m_i;
                continue;
            }
            if (c == u'\\') {
                auto hex = [](char16_t h) {
                    return h >= u'0' && h <= u'9'   ? h - u'0'
                           : h >= u'a' && h <= u'f' ? h - u'a' + 10
                           : h >= u'A' && h <= u'F' ? h - u'A' + 10
                                                    : -1;
                };
                if (m_i + 2 >= m_t.size() || hex(m_t[m_i + 1]) < 0 || hex(m_t[m_i + 2]) < 0) return false;
                pieces.back() += static_cast<char16_t>(hex(m_t[m_i + 1]) * 16 + hex(m_t[m_i + 2]));
                m_i += 3;
                continue;
            }
            pieces.back() += c;
            ++m_i;
        }
        if (star) {
            if (pieces.size() == 2 && pieces[0].empty() && pieces[1].empty()) {
                n.op = FilterNode::Present;
            } else {
                n.op = FilterNode::Substring;
                n.pieces = pieces;
            }
        } else {
            n.value = pieces[0];
        }
        return true;
    }

    std::u16string_view m_t;
    size_t m_i = 0;
};

bool ContainsNoCase(const std::u16string& hay, const std::u16string& needle, size_t& from) {
    std::u16string h = core::UpperCase(hay), n = core::UpperCase(needle);
    size_t at = h.find(n, from);
    if (at == std::u16string::npos) return false;
    from = at + n.size();
    return true;
}

bool MatchValue(const FilterNode& f, const std::u16string& v) {
    switch (f.op) {
        case FilterNode::Equal:
            return EqualNoCase(v, f.value);
        case FilterNode::Present:
            return true;
        case FilterNode::Greater:
            return core::UpperCase(v) >= core::UpperCase(f.value);
        case FilterNode::Less:
            return core::UpperCase(v) <= core::UpperCase(f.value);
        case FilterNode::BitAnd:
        case FilterNode::BitOr: {
            unsigned long long a = 0, b = 0;
            try {
                a = std::stoull(core::Utf16To8(v));
                b = std::stoull(core::Utf16To8(f.value));
            } catch (...) {
                return false;
            }
            return f.op == FilterNode::BitAnd ? (a & b) == b : (a & b) != 0;
        }
        case FilterNode::Substring: {
            const auto& p = f.pieces;
            std::u16string uv = core::UpperCase(v);
            if (!p.front().empty() && uv.compare(0, p.front().size(), core::UpperCase(p.front())) != 0)
                return false;
            size_t from = p.front().size();
            for (size_t i = 1; i + 1 < p.size(); ++i)
                if (!p[i].empty() && !ContainsNoCase(v, p[i], from)) return false;
            const std::u16string& last = p.back();
            return last.empty() ||
                   (uv.size() >= from + last.size() &&
                    uv.compare(uv.size() - last.size(), last.size(), core::UpperCase(last)) == 0);
        }
        default:
            return false;
    }
}

}  // namespace

DWORD ParseLdapFilter(std::u16string_view text, std::shared_ptr<FilterNode>& out) {
    CFilterParser p(text);
    return p.Parse(out) ? ERROR_SUCCESS : ERROR_DS_FILTER_UNKNOWN;
}

bool MatchLdapFilter(const FilterNode& f, const DirObject& o) {
    switch (f.op) {
        case FilterNode::And:
            for (const auto& c : f.children)
                if (!MatchLdapFilter(*c, o)) return false;
            return true;
        case FilterNode::Or:
            for (const auto& c : f.children)
                if (MatchLdapFilter(*c, o)) return true;
            return false;
        case FilterNode::Not:
            return !MatchLdapFilter(*f.children[0], o);
        default:
            break;
    }
    // objectSid also matches its binary form written as \XX escapes.
    if (EqualNoCase(f.attr, u"objectSid") && f.op == FilterNode::Equal && !o.sid.empty() &&
        f.value.size() == o.sid.size()) {
        bool same = true;
        for (size_t i = 0; i < o.sid.size(); ++i) same &= f.value[i] == o.sid[i];
        if (same) return true;
    }
    for (const auto& v : o.Values(f.attr))
        if (MatchValue(f, v)) return true;
    return false;
}

}  // namespace kav::directory
