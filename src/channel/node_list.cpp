/*
 * Links, unlinks and frees the nodes of a doubly linked list, keeping its count in step. A node
 * from newNodeWithPayload enters at the tail through insertNode and belongs to the list until
 * removeNode or removeAll frees it with its payload. Nothing here locks: the links need the
 * caller's lock, while the atomic count can be read without it.
 */
#include "channel/node_list.h"

#include <cstdlib>
#include <new>

namespace canalusb {

void NodeListHelper::initList(NodeList *list, uint8_t mode) {
  if (list == nullptr) {
    return;
  }
  list->head = nullptr;
  list->tail = nullptr;
  list->sortMode = mode;
  list->count.store(0, std::memory_order_relaxed);
}

int32_t NodeListHelper::insertNode(NodeList *list, ListNode *node) {
  if (list == nullptr) {
    return 0;
  }
  // Every list is kept in insertion order; other sort modes place nodes the same way.
  appendNode(list, node);
  return 1;
}

int32_t NodeListHelper::appendNode(NodeList *list, ListNode *node) {
  if (list == nullptr || node == nullptr) {
    return 0;
  }
  node->next = nullptr;
  node->prev = list->tail;
  if (list->tail != nullptr) {
    list->tail->next = node;
  }
  if (list->head == nullptr) {
    list->head = node;
  }
  list->tail = node;
  // The count is kept exact by one step per change instead of a walk, so a deep
  // queue costs the same per message as an empty one.
  list->count.store(list->count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return 1;
}

int32_t NodeListHelper::removeNode(NodeList *list, ListNode *node) {
  if (list == nullptr || node == nullptr) {
    return 0;
  }
  if (node->payload != nullptr) {
    std::free(node->payload);
    node->payload = nullptr;
  }
  // A null prev marks the head and a null next the tail, so removing a sole node takes both else
  // branches and leaves the list empty.
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    list->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    list->tail = node->prev;
  }
  delete node;
  const uint32_t count = list->count.load(std::memory_order_relaxed);
  // Held at 0, since wrapping to 4294967295 would make the queue look full.
  list->count.store(count > 0 ? count - 1 : 0, std::memory_order_release);
  return 1;
}

int32_t NodeListHelper::removeAll(NodeList *list) {
  if (list == nullptr) {
    return 0;
  }
  // Nodes A, B, C go as C, B, A; the last removal nulls head too, which ends the loop.
  while (list->head != nullptr) {
    removeNode(list, list->tail);
  }
  initList(list, 0);
  list->count.store(0, std::memory_order_release);
  return 1;
}

uint32_t NodeListHelper::recount(NodeList *list) {
  if (list == nullptr || list->head == nullptr) {
    return 0;
  }
  uint32_t total = 0;
  for (const ListNode *node = list->head; node != nullptr; node = node->next) {
    ++total;
  }
  list->count.store(total, std::memory_order_release);
  return total;
}

ListNode *newNodeWithPayload(uint32_t payloadSize) {
  auto *node = new (std::nothrow) ListNode{};
  if (node == nullptr) {
    return nullptr;
  }
  // Must match the std::free in removeNode and freeNode.
  node->payload = std::calloc(1, payloadSize);
  if (node->payload == nullptr) {
    delete node;
    return nullptr;
  }
  return node;
}

// Neighbours and count stay untouched, so a linked node must go through removeNode instead.
void freeNode(ListNode *node) {
  if (node == nullptr) {
    return;
  }
  std::free(node->payload);
  delete node;
}

} // namespace canalusb
