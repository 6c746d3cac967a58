// The WQL subset: SELECT fields FROM class [WITHIN n] [WHERE conditions] with =, <>, !=, ISA,
// IS [NOT] NULL, AND, OR, NOT and parentheses; property paths through embedded objects.
// Keywords and string comparisons ignore case, as WMI does.
#include <cstdlib>

#include "wmi/internal.h"

namespace kav::wmi {
namespace {

// Queries longer than this are refused: no system query comes near it.
constexpr size_t kMaxQueryChars = 4096;
// Nesting limit of parentheses and NOT: keeps the recursive parser's depth bounded.
constexpr int kMaxDepth = 32;

struct Token {
    enum Kind { End, Ident, String, Number, Symbol } kind = End;
    std::u16string text;
};

class CLexer {
public:
    explicit CLexer(std::u16string_view s) : m_s(s) {}
    bool Next(Token& t) {
        while (m_pos < m_s.size() &&
               (m_s[m_pos] == u' ' || m_s[m_pos] == u'\t' || m_s[m_pos] == u'\r' || m_s[m_pos] == u'\n'))
            ++m_pos;
        t = Token{};
        if (m_pos >= m_s.size()) return true;
        char16_t c = m_s[m_pos];
        if (c == u'\'' || c == u'"') {
            // A backslash takes the next character as it is: \' and \\ inside a literal.
            t.kind = Token::String;
            for (size_t i = m_pos + 1; i < m_s.size(); ++i) {
                if (m_s[i] == c) {
                    m_pos = i + 1;
                    return true;
                }
                if (m_s[i] == u'\\' && ++i == m_s.size()) break;
                t.text.push_back(m_s[i]);
            }
            return false;
        }
        if ((c >= u'0' && c <= u'9') ||
            (c == u'-' && m_pos + 1 < m_s.size() && m_s[m_pos + 1] >= u'0' && m_s[m_pos + 1] <= u'9')) {
            size_t start = m_pos++;
            while (m_pos < m_s.size() && m_s[m_pos] >= u'0' && m_s[m_pos] <= u'9') ++m_pos;
            t.kind = Token::Number;
            t.text = std::u16string(m_s.substr(start, m_pos - start));
            return true;
        }
        if (IsIdent(c)) {
            size_t start = m_pos;
            while (m_pos < m_s.size() && (IsIdent(m_s[m_pos]) || (m_s[m_pos] >= u'0' && m_s[m_pos] <= u'9')))
                ++m_pos;
            t.kind = Token::Ident;
            t.text = std::u16string(m_s.substr(start, m_pos - start));
            return true;
        }
        if ((c == u'<' || c == u'!') && m_pos + 1 < m_s.size() &&
            (m_s[m_pos + 1] == u'>' || m_s[m_pos + 1] == u'=')) {
            t.kind = Token::Symbol;
            t.text = std::u16string(m_s.substr(m_pos, 2));
            m_pos += 2;
            return true;
        }
        if (c == u'=' || c == u'(' || c == u')' || c == u',' || c == u'*' || c == u'.') {
            t.kind = Token::Symbol;
            t.text = std::u16string(1, c);
            ++m_pos;
            return true;
        }
        return false;
    }

private:
    static bool IsIdent(char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    }
    std::u16string_view m_s;
    size_t m_pos = 0;
};

class CParser {
public:
    bool Init(std::u16string_view text) {
        CLexer lexer(text);
        for (;;) {
            Token t;
            if (!lexer.Next(t)) return false;
            m_tokens.push_back(t);
            if (t.kind == Token::End) return true;
        }
    }
    bool Query(WqlQuery& q) {
        if (!Keyword(u"SELECT")) return false;
        if (Symbol(u"*")) {
        } else {
            do {
                if (Peek().kind != Token::Ident) return false;
                q.fields.push_back(Take().text);
            } while (Symbol(u","));
        }
        if (!Keyword(u"FROM") || Peek().kind != Token::Ident) return false;
        q.className = Take().text;
        if (Keyword(u"WITHIN")) {
            if (Peek().kind != Token::Number) return false;
            q.withinSeconds = static_cast<DWORD>(std::strtoul(Narrow(Take().text).c_str(), nullptr, 10));
        }
        if (Keyword(u"WHERE")) {
            q.where = Or(0);
            if (!q.where) return false;
        }
        return Peek().kind == Token::End;
    }

private:
    static std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
    const Token& Peek() const { return m_tokens[m_pos]; }
    Token Take() { return m_tokens[m_pos < m_tokens.size() - 1 ? m_pos++ : m_pos]; }
    bool Keyword(const char16_t* word) {
        if (Peek().kind == Token::Ident && EqualNoCase(Peek().text, word)) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool Symbol(const char16_t* sym) {
        if (Peek().kind == Token::Symbol && Peek().text == sym) {
            ++m_pos;
            return true;
        }
        return false;
    }
    std::unique_ptr<WqlNode> Join(WqlNode::Op op, std::unique_ptr<WqlNode> l, std::unique_ptr<WqlNode> r) {
        auto n = std::make_unique<WqlNode>();
        n->op = op;
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }
    std::unique_ptr<WqlNode> Or(int depth) {
        auto l = And(depth);
        while (l && Keyword(u"OR")) {
            auto r = And(depth);
            if (!r) return nullptr;
            l = Join(WqlNode::Or, std::move(l), std::move(r));
        }
        return l;
    }
    std::unique_ptr<WqlNode> And(int depth) {
        auto l = Unary(depth);
        while (l && Keyword(u"AND")) {
            auto r = Unary(depth);
            if (!r) return nullptr;
            l = Join(WqlNode::And, std::move(l), std::move(r));
        }
        return l;
    }
    std::unique_ptr<WqlNode> Unary(int depth) {
        if (depth > kMaxDepth) return nullptr;
        if (Keyword(u"NOT")) {
            auto inner = Unary(depth + 1);
            return inner ? Join(WqlNode::Not, std::move(inner), nullptr) : nullptr;
        }
        if (Symbol(u"(")) {
            auto inner = Or(depth + 1);
            if (!inner || !Symbol(u")")) return nullptr;
            return inner;
        }
        return Comparison();
    }
    std::unique_ptr<WqlNode> Comparison() {
        auto n = std::make_unique<WqlNode>();
        do {
            if (Peek().kind != Token::Ident) return nullptr;
            n->path.push_back(Take().text);
        } while (Symbol(u"."));
        if (Keyword(u"ISA")) {
            if (Peek().kind != Token::String) return nullptr;
            n->op = WqlNode::Isa;
            n->className = Take().text;
            return n;
        }
        if (Keyword(u"IS")) {
            n->op = Keyword(u"NOT") ? WqlNode::IsNotNull : WqlNode::IsNull;
            return Keyword(u"NULL") ? std::move(n) : nullptr;
        }
        if (Symbol(u"="))
            n->op = WqlNode::Equal;
        else if (Symbol(u"<>") || Symbol(u"!="))
            n->op = WqlNode::NotEqual;
        else
            return nullptr;
        const Token& t = Peek();
        if (t.kind == Token::String)
            n->literal = CValue::MakeString(t.text);
        else if (t.kind == Token::Number)
            n->literal = CValue::MakeInt(static_cast<LONG>(std::strtol(Narrow(t.text).c_str(), nullptr, 10)));
        else if (t.kind == Token::Ident && EqualNoCase(t.text, u"TRUE"))
            n->literal = CValue::MakeBool(true);
        else if (t.kind == Token::Ident && EqualNoCase(t.text, u"FALSE"))
            n->literal = CValue::MakeBool(false);
        else if (t.kind == Token::Ident && EqualNoCase(t.text, u"NULL"))
            n->literal = CValue{};
        else
            return nullptr;
        ++m_pos;
        return n;
    }

    std::vector<Token> m_tokens;
    size_t m_pos = 0;
};

const CValue* Resolve(const CInstance& instance, const std::vector<std::u16string>& path) {
    const CInstance* at = &instance;
    const CValue* v = nullptr;
    for (size_t i = 0; i < path.size(); ++i) {
        v = at->Find(path[i]);
        if (!v) return nullptr;
        if (i + 1 < path.size()) {
            if (v->kind != CValue::Object || !v->obj) return nullptr;
            at = v->obj.get();
        }
    }
    return v;
}

bool ValuesEqual(const CValue& a, const CValue& b) {
    if (a.kind == CValue::Null || b.kind == CValue::Null) return a.kind == b.kind;
    auto asNumber = [](const CValue& v, LONG& n) {
        if (v.kind == CValue::Int)
            n = v.i;
        else if (v.kind == CValue::Bool)
            n = v.b ? 1 : 0;
        else if (v.kind == CValue::String && !v.s.empty()) {
            std::string t(v.s.begin(), v.s.end());
            char* end = nullptr;
            n = static_cast<LONG>(std::strtol(t.c_str(), &end, 10));
            return end && *end == 0;
        } else
            return false;
        return true;
    };
    if (a.kind == CValue::String && b.kind == CValue::String) return EqualNoCase(a.s, b.s);
    LONG x, y;
    return asNumber(a, x) && asNumber(b, y) && x == y;
}

}  // namespace

const CValue* CInstance::Find(std::u16string_view name) const {
    for (const auto& p : props)
        if (EqualNoCase(p.first, name)) return &p.second;
    return nullptr;
}

void CInstance::Set(const std::u16string& name, CValue value) {
    for (auto& p : props)
        if (EqualNoCase(p.first, name)) {
            p.second = std::move(value);
            return;
        }
    props.emplace_back(name, std::move(value));
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

std::u16string Upper(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return out;
}

HRESULT ParseWql(std::u16string_view text, WqlQuery& out) {
    if (text.size() > kMaxQueryChars) return WBEM_E_INVALID_QUERY;
    CParser parser;
    WqlQuery q;
    if (!parser.Init(text) || !parser.Query(q)) return WBEM_E_INVALID_QUERY;
    out = std::move(q);
    return S_OK;
}

bool Matches(const WqlNode* n, const CInstance& instance) {
    if (!n) return true;
    switch (n->op) {
        case WqlNode::And:
            return Matches(n->left.get(), instance) && Matches(n->right.get(), instance);
        case WqlNode::Or:
            return Matches(n->left.get(), instance) || Matches(n->right.get(), instance);
        case WqlNode::Not:
            return !Matches(n->left.get(), instance);
        default:
            break;
    }
    const CValue* v = Resolve(instance, n->path);
    switch (n->op) {
        case WqlNode::Isa:
            return v && v->kind == CValue::Object && v->obj && EqualNoCase(v->obj->className, n->className);
        case WqlNode::IsNull:
            return !v || v->kind == CValue::Null;
        case WqlNode::IsNotNull:
            return v && v->kind != CValue::Null;
        case WqlNode::Equal:
            return v && ValuesEqual(*v, n->literal);
        case WqlNode::NotEqual:
            return v && v->kind != CValue::Null && !ValuesEqual(*v, n->literal);
        default:
            return false;
    }
}

std::u16string IsaClass(const WqlNode* n) {
    if (!n) return u"";
    if (n->op == WqlNode::Isa && n->path.size() == 1 && EqualNoCase(n->path[0], u"TargetInstance"))
        return n->className;
    if (n->op == WqlNode::And) {
        std::u16string c = IsaClass(n->left.get());
        return c.empty() ? IsaClass(n->right.get()) : c;
    }
    return u"";
}

}  // namespace kav::wmi
