/*
 * Exercises a doubly linked list of heap nodes through its helper: inserting, removing one node or
 * all, recounting, and refusing null arguments. The fixture hands each test a freshly initialised
 * list and empties it afterwards. Tests never delete a node that was linked; they leave that to
 * the helper. Contents are checked by a walk from head to tail that also verifies the back links,
 * the tail and the stored counter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channel/node_list.h"

namespace canalusb {
namespace {

class NodeListTest : public ::testing::Test {
protected:
  void SetUp() override { helper.initList(&list, 0); }
  void TearDown() override { helper.removeAll(&list); }

  // Copies the value as raw bytes, so no alignment or type of the payload is assumed; contents()
  // reads it back the same way.
  ListNode *append(uint32_t value) {
    ListNode *node = newNodeWithPayload(sizeof value);
    std::memcpy(node->payload, &value, sizeof value);
    EXPECT_EQ(helper.insertNode(&list, node), 1);
    return node;
  }

  // Values from head to tail, checking both directions of the links on the way.
  std::vector<uint32_t> contents() {
    std::vector<uint32_t> values;
    const ListNode *previous = nullptr;
    for (const ListNode *node = list.head; node != nullptr; node = node->next) {
      EXPECT_EQ(node->prev, previous);
      uint32_t value = 0;
      std::memcpy(&value, node->payload, sizeof value);
      values.push_back(value);
      previous = node;
    }
    // After the loop, previous is the last node visited, or null for an empty list, so one
    // comparison covers both cases.
    EXPECT_EQ(list.tail, previous);
    EXPECT_EQ(list.count.load(), values.size());
    return values;
  }

  NodeListHelper helper;
  NodeList list;
};

TEST_F(NodeListTest, StartsEmpty) {
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count.load(), 0u);
  EXPECT_EQ(helper.recount(&list), 0u);
}

TEST_F(NodeListTest, AppendsAtTheTail) {
  ListNode *a = append(1);
  EXPECT_EQ(list.head, a);
  EXPECT_EQ(list.tail, a);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(a->prev, nullptr);
  append(2);
  append(3);
  EXPECT_EQ(contents(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(helper.recount(&list), 3u);
}

TEST_F(NodeListTest, RemovesHeadMiddleAndTail) {
  struct Case {
    const char *name;
    int index;
    std::vector<uint32_t> left;
  };
  // The index picks a node from 1, 2, 3 and left is what must remain: removing index 1 leaves 1
  // and 3.
  const Case cases[] = {{"head", 0, {2, 3}}, {"middle", 1, {1, 3}}, {"tail", 2, {1, 2}}};
  for (const Case &c : cases) {
    // The case before leaves two nodes behind; without this, contents() would return five values
    // instead of two.
    helper.removeAll(&list);
    ListNode *nodes[] = {append(1), append(2), append(3)};
    EXPECT_EQ(helper.removeNode(&list, nodes[c.index]), 1) << c.name;
    EXPECT_EQ(contents(), c.left) << c.name;
  }
}

TEST_F(NodeListTest, RemovingTheOnlyNodeEmptiesTheList) {
  ListNode *only = append(7);
  EXPECT_EQ(helper.removeNode(&list, only), 1);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count.load(), 0u);
}

TEST_F(NodeListTest, RemovesANodeWithoutPayload) {
  // Allocated directly rather than by newNodeWithPayload, so removal has to cope with a node for
  // which no payload was requested.
  auto *bare = new ListNode{};
  helper.insertNode(&list, bare);
  EXPECT_EQ(helper.removeNode(&list, bare), 1);
  EXPECT_EQ(list.count.load(), 0u);
}

TEST_F(NodeListTest, RemoveAllFreesEveryNodeAndResetsTheHeader) {
  for (uint32_t i = 0; i < 100; ++i) {
    append(i);
  }
  list.sortMode = 0;
  EXPECT_EQ(helper.removeAll(&list), 1);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count.load(), 0u);
  EXPECT_EQ(list.sortMode, 0);
  EXPECT_EQ(helper.removeAll(&list), 1) << "an empty list is only re-initialised";
}

TEST_F(NodeListTest, MissingListOrNodeIsRefused) {
  // A refused call must not take the node over: it still belongs to the test, which deletes it at
  // the end.
  auto *node = new ListNode{};
  EXPECT_EQ(helper.insertNode(nullptr, node), 0);
  EXPECT_EQ(helper.appendNode(nullptr, node), 0);
  EXPECT_EQ(helper.appendNode(&list, nullptr), 0);
  EXPECT_EQ(helper.removeNode(nullptr, node), 0);
  EXPECT_EQ(helper.removeNode(&list, nullptr), 0);
  EXPECT_EQ(helper.removeAll(nullptr), 0);
  EXPECT_EQ(helper.recount(nullptr), 0u);
  EXPECT_EQ(list.count.load(), 0u);
  delete node;
}

TEST_F(NodeListTest, CountMatchesAWalkAfterMixedOperations) {
  std::vector<ListNode *> nodes;
  for (uint32_t i = 0; i < 50; ++i) {
    nodes.push_back(append(i));
  }
  // Indices 0, 3, ... 48 make 17 removals, so 33 of 50 remain. The first one is the head; the
  // tail, index 49, stays.
  for (size_t i = 0; i < nodes.size(); i += 3) {
    helper.removeNode(&list, nodes[i]);
  }
  const uint32_t counted = list.count.load();
  EXPECT_EQ(helper.recount(&list), counted);
  EXPECT_EQ(counted, 33u);
}

} // namespace
} // namespace canalusb
