// A small backtracking matcher for the brace-group pattern syntax: literal
// characters, '.', bracket classes (ranges, '^' negation, backslash escapes),
// the quantifiers '*', '+' and '?', and '{...}' groups that capture. Letter
// case is ignored. Patterns outside that syntax do not parse.
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "web_client/find_regex_groups.h"

namespace web_client {
namespace {

// Folds only ASCII 'A'..'Z'; every other character, non-ASCII letters included, is compared
// exactly.
WChar Fold(WChar c) { return (c >= u'A' && c <= u'Z') ? static_cast<WChar>(c - u'A' + u'a') : c; }

bool EqualsNoCaseAscii(const WString& a, const WString& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](WChar x, WChar y) { return Fold(x) == Fold(y); });
}

struct Node {
  enum class Kind { kChar, kAny, kClass, kGroup };
  Kind kind = Kind::kChar;
  WChar c = 0;
  std::vector<std::pair<WChar, WChar>> ranges;  // kClass
  bool negated = false;                         // kClass
  std::vector<Node> children;                   // kGroup
  // Only the first '{' of the whole pattern, counted in opening order, is set; a group nested in
  // it or coming later matches but never captures, so in "{a{b}}" the outer group is captured.
  bool capture_first = false;                   // kGroup: the group whose text is wanted
  char quantifier = 0;                          // 0, '*', '+' or '?'
};

class Parser {
 public:
  explicit Parser(const WString& p) : p_(p) {}

  // A '}' at top level with no open group makes Sequence fail, so the whole pattern fails to
  // parse.
  std::optional<std::vector<Node>> Parse() {
    auto seq = Sequence(false);
    if (!seq || i_ != p_.size()) return std::nullopt;
    return seq;
  }

 private:
  std::optional<std::vector<Node>> Sequence(bool in_group) {
    std::vector<Node> seq;
    while (i_ < p_.size()) {
      const WChar c = p_[i_];
      if (c == u'}') {
        if (!in_group) return std::nullopt;
        return seq;
      }
      Node n;
      if (c == u'{') {
        ++i_;
        n.kind = Node::Kind::kGroup;
        n.capture_first = groups_++ == 0;
        auto inner = Sequence(true);
        if (!inner || i_ >= p_.size() || p_[i_] != u'}') return std::nullopt;
        n.children = std::move(*inner);
        ++i_;
      } else if (c == u'[') {
        ++i_;
        n.kind = Node::Kind::kClass;
        if (i_ < p_.size() && p_[i_] == u'^') {
          n.negated = true;
          ++i_;
        }
        bool closed = false;
        while (i_ < p_.size()) {
          WChar lo = p_[i_++];
          // A ']' directly after '[' or '[^' closes the class at once. The empty class "[]"
          // matches no character, and "[^]" matches any one character.
          if (lo == u']') {
            closed = true;
            break;
          }
          if (lo == u'\\') {
            if (i_ >= p_.size()) return std::nullopt;
            lo = p_[i_++];
          }
          WChar hi = lo;
          // A '-' forms a range only when a character other than ']' follows it, so "[a-]" holds
          // both 'a' and '-'.
          if (i_ + 1 < p_.size() && p_[i_] == u'-' && p_[i_ + 1] != u']') {
            ++i_;
            hi = p_[i_++];
            if (hi == u'\\') {
              if (i_ >= p_.size()) return std::nullopt;
              hi = p_[i_++];
            }
            // A reversed range such as "z-a" rejects the pattern rather than matching nothing.
            if (hi < lo) return std::nullopt;
          }
          n.ranges.emplace_back(lo, hi);
        }
        if (!closed) return std::nullopt;
      } else if (c == u'.') {
        ++i_;
        n.kind = Node::Kind::kAny;
      } else if (c == u'\\') {
        if (++i_ >= p_.size()) return std::nullopt;
        n.c = p_[i_++];
      } else if (c == u'*' || c == u'+' || c == u'?' || c == u'(' || c == u')' || c == u'|' ||
                 c == u'^' || c == u'$' || c == u']') {
        return std::nullopt;
      } else {
        n.c = c;
        ++i_;
      }
      // Only one quantifier is taken, so the second '*' in "a**" reaches the rejecting branch.
      if (i_ < p_.size() && (p_[i_] == u'*' || p_[i_] == u'+' || p_[i_] == u'?')) {
        n.quantifier = static_cast<char>(p_[i_++]);
      }
      seq.push_back(std::move(n));
    }
    if (in_group) return std::nullopt;  // unclosed group
    return seq;
  }

  const WString& p_;
  size_t i_ = 0;
  int groups_ = 0;
};

using Cont = std::function<bool(size_t)>;

class Matcher {
 public:
  explicit Matcher(const WString& text) : t_(text) {}

  // The match is built from continuations. Each node is matched and then hands its end position to
  // `rest`. When a later step fails, control returns into the earlier choice, which tries its next
  // alternative.
  bool Sequence(const std::vector<Node>& seq, size_t idx, size_t pos, const Cont& k) {
    if (idx == seq.size()) return k(pos);
    const Node& n = seq[idx];
    Cont rest = [&](size_t p) { return Sequence(seq, idx + 1, p, k); };
    switch (n.quantifier) {
      case '?':
        // Greedy: the form with the one occurrence is tried before the form without it.
        return One(n, pos, rest) || rest(pos);
      case '*':
        return Star(n, pos, rest);
      case '+':
        return One(n, pos, [&](size_t p) { return Star(n, p, rest); });
      default:
        return One(n, pos, rest);
    }
  }

  std::optional<std::pair<size_t, size_t>> capture;

 private:
  bool Star(const Node& n, size_t pos, const Cont& k) {
    // Greedy; a repetition that consumes nothing ends the loop.
    return One(n, pos, [&](size_t p) { return p != pos && Star(n, p, k); }) || k(pos);
  }

  bool One(const Node& n, size_t pos, const Cont& k) {
    switch (n.kind) {
      case Node::Kind::kChar:
        return pos < t_.size() && Fold(t_[pos]) == Fold(n.c) && k(pos + 1);
      case Node::Kind::kAny:
        return pos < t_.size() && k(pos + 1);
      case Node::Kind::kClass: {
        if (pos >= t_.size()) return false;
        const WChar c = t_[pos];
        bool in = false;
        for (const auto& [lo, hi] : n.ranges) {
          // A character matches a range either as it is or folded, so "[A-Z]" accepts 'q' because
          // Fold('Q') through Fold('Z') spans 'q'.
          if ((c >= lo && c <= hi) || (Fold(c) >= Fold(lo) && Fold(c) <= Fold(hi))) in = true;
        }
        return in != n.negated && k(pos + 1);
      }
      case Node::Kind::kGroup:
        return Sequence(n.children, 0, pos, [&](size_t end) {
          // The capture is set only for the continuation that follows. If that path fails, the
          // earlier value is restored, so a failed path leaves no capture behind. Under a
          // quantifier, the last repetition on the successful path wins.
          auto saved = capture;
          if (n.capture_first) capture = std::make_pair(pos, end);
          if (k(end)) return true;
          capture = saved;
          return false;
        });
    }
    return false;
  }

  const WString& t_;
};

}  // namespace

bool FindRegexGroups(const WString& pattern, const WString& text, std::vector<WString>* out) {
  out->clear();
  // An empty pattern or empty text returns false with `out` already cleared.
  if (pattern.empty() || text.empty()) return false;
  const auto nodes = Parser(pattern).Parse();
  if (!nodes) return false;
  size_t start = 0;
  while (start < text.size()) {
    // Leftmost match at or after `start`.
    Matcher m(text);
    size_t match_begin = start, match_end = 0;
    bool found = false;
    // Tries each start position in turn. The first position where the whole pattern matches is the
    // leftmost match.
    for (; match_begin < text.size() && !found; ++match_begin) {
      found = m.Sequence(*nodes, 0, match_begin, [&](size_t e) {
        match_end = e;
        return true;
      });
      if (found) break;
    }
    if (!found) break;
    // A match that went through no capturing group adds nothing to `out`, but the scan still moves
    // past it.
    if (m.capture) {
      WString group = text.substr(m.capture->first, m.capture->second - m.capture->first);
      // A group that differs from an earlier one only in ASCII case is dropped, and the first
      // spelling found is kept.
      const bool seen = std::any_of(out->begin(), out->end(),
                                    [&](const WString& g) { return EqualsNoCaseAscii(g, group); });
      if (!seen) out->push_back(std::move(group));
    }
    // An empty match moves the scan one character on, so that matching does not repeat at the same
    // place. For example, a match beginning and ending at 3 makes the next search start at 4.
    start = match_end > match_begin ? match_end : match_begin + 1;
  }
  // True whenever the pattern parses, even when nothing matched and `out` is empty.
  return true;
}

}  // namespace web_client
