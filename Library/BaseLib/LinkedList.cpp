// Doubly linked circular lists with a head node.
#include <Library/BaseLib.h>

// Keeps circular doubly linked lists in which the head is itself a node, so inserting and removing
// need no special case for an empty list. InitializeListHead must run on a head before the other
// calls use it, and a walk ends when a link leads back to the head, which IsNull tests.
LIST_ENTRY *EFIAPI InitializeListHead(LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

LIST_ENTRY *EFIAPI InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  // Must run while Entry's forward link still names the old first node, or the head if the list
  // was empty.
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

LIST_ENTRY *EFIAPI InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

// Entry keeps its old links, and the returned successor may be the head.
LIST_ENTRY *EFIAPI RemoveEntryList(const LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}

BOOLEAN EFIAPI IsListEmpty(const LIST_ENTRY *ListHead) { return ListHead->ForwardLink == ListHead; }

LIST_ENTRY *EFIAPI GetFirstNode(const LIST_ENTRY *List) { return List->ForwardLink; }

LIST_ENTRY *EFIAPI GetNextNode(const LIST_ENTRY *, const LIST_ENTRY *Node) { return Node->ForwardLink; }

LIST_ENTRY *EFIAPI GetPreviousNode(const LIST_ENTRY *, const LIST_ENTRY *Node) { return Node->BackLink; }

BOOLEAN EFIAPI IsNull(const LIST_ENTRY *List, const LIST_ENTRY *Node) { return Node == List; }

BOOLEAN EFIAPI IsNodeAtEnd(const LIST_ENTRY *List, const LIST_ENTRY *Node) {
  // The head is excluded because in an empty list its back link is itself.
  return Node != List && List->BackLink == Node;
}
