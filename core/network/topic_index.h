// SPDX-License-Identifier: MIT
// The topic patterns a link's subscribers follow, indexed so that finding
// the followers of an arriving topic costs what the topic's levels cost, not
// what the number of patterns costs.
//
// Patterns are held in a tree of topic levels: a literal level is a child
// looked up by name, "+" a child of its own, "#" a list of followers at the
// node it ends. A topic walks the tree once, level by level. The matching
// rules are the broker's: "a/#" also matches "a", and a topic starting with
// '$' is not matched by a wildcard in its first level. A pattern that is not
// a valid filter is held but matches nothing. Not thread-safe: the link
// guards it with its dispatch lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class LinkSubscriber;

namespace kestrim {

class TopicIndex {
 public:
  TopicIndex();
  ~TopicIndex();
  TopicIndex(const TopicIndex &) = delete;
  TopicIndex &operator=(const TopicIndex &) = delete;

  // One follow more of pattern by follower (a follower may follow a pattern
  // more than once, and must then let go as often). True when nobody
  // followed the pattern before. Throws std::bad_alloc.
  bool add(const std::string &pattern, LinkSubscriber *follower);
  // One follow less; true when nobody follows the pattern any more. A
  // follow that is not there changes nothing and returns false.
  bool remove(const std::string &pattern, LinkSubscriber *follower);
  bool followed(const std::string &pattern) const;
  // Every followed pattern, once each.
  void forEachPattern(const std::function<void(const std::string &)> &fn) const;

  // Appends to out every follower of a pattern that matches topic, once
  // each; allocates only when out must grow.
  void match(std::string_view topic, std::vector<LinkSubscriber *> &out) const;

 private:
  struct Node;
  struct Followers {
    std::vector<LinkSubscriber *> followers;  // one entry per follow
  };

  Followers *find(const std::string &pattern) const;
  static void matchFrom(const Node &node, std::string_view rest, bool wildcards,
                        std::vector<LinkSubscriber *> &out);

  std::unique_ptr<Node> root_;
  // Every followed pattern and where its followers are kept.
  std::map<std::string, Followers *> patterns_;
  // Patterns that are not valid filters: followed, never matched.
  std::map<std::string, Followers> invalid_;
};

}  // namespace kestrim
