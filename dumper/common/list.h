// The one list shape of the dumper: insertion-ordered heap records, the owner holding the first and
// the last, each record linked to its neighbours through its next and prev fields.
#pragma once

template <typename Node>
static inline void list_append(Node** first, Node** last, Node* node) {
  node->next = nullptr;
  node->prev = *last;
  if (*last != nullptr) {
    (*last)->next = node;
  } else {
    *first = node;
  }
  *last = node;
}

// Unlinks the last record and returns it (null for an empty list); the caller releases it.
template <typename Node>
static inline Node* list_remove_last(Node** first, Node** last) {
  Node* node = *last;
  if (node == nullptr) return nullptr;
  *last = node->prev;
  if (*last != nullptr) {
    (*last)->next = nullptr;
  } else {
    *first = nullptr;
  }
  node->prev = nullptr;
  return node;
}

// Unlinks node, which is in the list, from anywhere in it.
template <typename Node>
static inline void list_remove(Node** first, Node** last, Node* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    *first = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    *last = node->prev;
  }
  node->next = nullptr;
  node->prev = nullptr;
}
