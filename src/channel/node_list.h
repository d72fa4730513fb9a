// Doubly linked list of nodes that each own one record: the container behind both queues.
#pragma once

#include <atomic>
#include <cstdint>

namespace canalusb {

struct ListNode {
  const char *textKey = nullptr; // optional keys, left null by the queues
  const uint32_t *numKey = nullptr;
  void *payload = nullptr; // owned; allocated with std::malloc/std::calloc
  ListNode *next = nullptr;
  ListNode *prev = nullptr;
};

struct NodeList {
  uint8_t sortMode = 0; // 0: insertion order
  ListNode *head = nullptr;
  ListNode *tail = nullptr;
  // Read by other threads without the queue's mutex, so loaded and stored whole.
  std::atomic<uint32_t> count{0};
};

// The list operations; carries no state, so one instance serves any number of lists.
// Callers provide the locking. Operations return 1 on success, 0 when a list or node is missing.
class NodeListHelper {
public:
  void initList(NodeList *list, uint8_t mode);
  int32_t insertNode(NodeList *list, ListNode *node);
  int32_t appendNode(NodeList *list, ListNode *node);
  // Unlinks the node, frees its payload and the node itself.
  int32_t removeNode(NodeList *list, ListNode *node);
  int32_t removeAll(NodeList *list);
  // Walks the list, stores and returns the number of nodes (0 and count untouched when empty).
  uint32_t recount(NodeList *list);
};

// Allocates a node carrying a zero-filled payload of the given size; null when out of memory.
ListNode *newNodeWithPayload(uint32_t payloadSize);
// Frees a node that was never inserted, with its payload.
void freeNode(ListNode *node);

} // namespace canalusb
