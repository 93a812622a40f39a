// SPDX-License-Identifier: MIT
#include "network/topic_index.h"

#include <algorithm>

namespace kestrim {

struct TopicIndex::Node {
  // Literal levels, looked up by a view of the topic's level.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> plus;
  Followers here;  // patterns that end at this level
  Followers hash;  // patterns that end in "#" after this level

  bool empty() const {
    return children.empty() && !plus && here.followers.empty() && hash.followers.empty();
  }
};

namespace {

// Calls fn with each level of a topic or pattern, and whether it is the last.
template <typename Fn>
void forEachLevel(std::string_view text, Fn fn) {
  for (;;) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
      fn(text, true);
      return;
    }
    fn(text.substr(0, slash), false);
    text.remove_prefix(slash + 1);
  }
}

bool validFilter(std::string_view pattern) {
  if (pattern.empty()) return false;
  bool valid = true;
  forEachLevel(pattern, [&](std::string_view level, bool last) {
    if (level == "+" || (level == "#" && last)) return;
    if (level.find_first_of("+#") != std::string_view::npos) valid = false;
  });
  return valid;
}

void addOnce(std::vector<LinkSubscriber *> &out, const std::vector<LinkSubscriber *> &followers) {
  for (LinkSubscriber *follower : followers)
    if (std::find(out.begin(), out.end(), follower) == out.end()) out.push_back(follower);
}

}  // namespace

TopicIndex::TopicIndex() : root_(std::make_unique<Node>()) {}
TopicIndex::~TopicIndex() = default;

bool TopicIndex::add(const std::string &pattern, LinkSubscriber *follower) {
  if (Followers *known = find(pattern)) {
    known->followers.push_back(follower);
    return false;
  }
  if (!validFilter(pattern)) {
    invalid_[pattern].followers.push_back(follower);
    return true;
  }
  Node *node = root_.get();
  Followers *target = nullptr;
  forEachLevel(pattern, [&](std::string_view level, bool last) {
    if (level == "#") {
      target = &node->hash;
      return;
    }
    std::unique_ptr<Node> *next = &node->plus;
    if (level != "+") {
      auto found = node->children.find(level);
      if (found == node->children.end())
        found = node->children.emplace(std::string(level), nullptr).first;
      next = &found->second;
    }
    if (!*next) *next = std::make_unique<Node>();
    node = next->get();
    if (last) target = &node->here;
  });
  patterns_.emplace(pattern, target);
  target->followers.push_back(follower);
  return true;
}

bool TopicIndex::remove(const std::string &pattern, LinkSubscriber *follower) {
  Followers *known = find(pattern);
  if (known == nullptr) return false;
  auto &followers = known->followers;
  const auto it = std::find(followers.begin(), followers.end(), follower);
  if (it == followers.end()) return false;
  followers.erase(it);
  if (!followers.empty()) return false;
  if (invalid_.erase(pattern) > 0) return true;
  patterns_.erase(pattern);
  // Prunes the levels that hold nothing any more, deepest first.
  std::vector<std::pair<Node *, std::string_view>> path;
  Node *node = root_.get();
  forEachLevel(pattern, [&](std::string_view level, bool) {
    if (node == nullptr || level == "#") return;
    path.emplace_back(node, level);
    if (level == "+") {
      node = node->plus.get();
    } else {
      const auto found = node->children.find(level);
      node = found == node->children.end() ? nullptr : found->second.get();
    }
  });
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    auto &[parent, level] = *step;
    if (level == "+") {
      if (!parent->plus->empty()) break;
      parent->plus.reset();
    } else {
      const auto found = parent->children.find(level);
      if (!found->second->empty()) break;
      parent->children.erase(found);
    }
  }
  return true;
}

bool TopicIndex::followed(const std::string &pattern) const {
  return find(pattern) != nullptr;
}

void TopicIndex::forEachPattern(const std::function<void(const std::string &)> &fn) const {
  for (const auto &[pattern, followers] : patterns_) fn(pattern);
  for (const auto &[pattern, followers] : invalid_) fn(pattern);
}

TopicIndex::Followers *TopicIndex::find(const std::string &pattern) const {
  const auto found = patterns_.find(pattern);
  if (found != patterns_.end()) return found->second;
  const auto bad = invalid_.find(pattern);
  return bad != invalid_.end() ? const_cast<Followers *>(&bad->second) : nullptr;
}

void TopicIndex::match(std::string_view topic, std::vector<LinkSubscriber *> &out) const {
  // A topic with a wildcard in it is no topic a message can have.
  if (topic.empty() || topic.find_first_of("+#") != std::string_view::npos) return;
  matchFrom(*root_, topic, topic.front() != '$', out);
}

// rest is what is left of the topic past the levels that led to node, at
// least one level; wildcards is false for the first level of a '$' topic.
void TopicIndex::matchFrom(const Node &node, std::string_view rest, bool wildcards,
                           std::vector<LinkSubscriber *> &out) {
  // "a/#" matches "a/b" and "a" alike.
  if (wildcards) addOnce(out, node.hash.followers);
  const size_t slash = rest.find('/');
  const std::string_view level = rest.substr(0, slash);
  const auto step = [&](const Node &next) {
    if (slash == std::string_view::npos) {
      addOnce(out, next.here.followers);
      addOnce(out, next.hash.followers);
    } else {
      matchFrom(next, rest.substr(slash + 1), true, out);
    }
  };
  const auto found = node.children.find(level);
  if (found != node.children.end()) step(*found->second);
  if (wildcards && node.plus) step(*node.plus);
}

}  // namespace kestrim
