#pragma once
// qeIntrusiveList: a doubly linked list whose nodes live inside the elements.
//
// A node ({prev, next}) sits at the start of the element, so a node pointer
// converts back to the element by a cast. The list holds two sentinel nodes,
// head then tail; an empty list has head.next = tail and tail.prev = head,
// and the sentinels' outer links (head.prev, tail.next) stay null. Nodes that
// are not in a list have both links null.
#include <stddef.h>

namespace qeIntrusiveList
{
    struct ListNode
    {
        ListNode* m_Prev;
        ListNode* m_Next;
    };

    struct List
    {
        ListNode m_Head;
        ListNode m_Tail;
    };

    // Empties a list (its nodes are not touched).
    inline void Init(List* list)
    {
        list->m_Head.m_Prev = 0;
        list->m_Head.m_Next = &list->m_Tail;
        list->m_Tail.m_Prev = &list->m_Head;
        list->m_Tail.m_Next = 0;
    }

    // Links node behind after; returns the node that followed after.
    // InsertAfter(&list->m_Head, node) pushes to the front,
    // InsertAfter(list->m_Tail.m_Prev, node) to the back.
    inline ListNode* InsertAfter(ListNode* after, ListNode* node)
    {
        ListNode* next = after->m_Next;
        node->m_Prev = after;
        node->m_Next = next;
        next->m_Prev = node;
        after->m_Next = node;
        return next;
    }

    // Unlinks node, clears both its links; returns its former successor
    // (the tail sentinel for the last node).
    inline ListNode* Remove(ListNode* node)
    {
        ListNode* prev = node->m_Prev;
        ListNode* next = node->m_Next;
        prev->m_Next = next;
        next->m_Prev = prev;
        node->m_Prev = 0;
        node->m_Next = 0;
        return next;
    }

    // The first element node, or null when the list is empty.
    inline ListNode* First(List* list)
    {
        ListNode* node = list->m_Head.m_Next;
        return node == &list->m_Tail ? 0 : node;
    }

    // The last element node, or null when the list is empty.
    inline ListNode* Last(List* list)
    {
        ListNode* node = list->m_Tail.m_Prev;
        return node == &list->m_Head ? 0 : node;
    }

    // The element node after node, or null at the end.
    inline ListNode* Next(List* list, ListNode* node)
    {
        ListNode* next = node->m_Next;
        return next == &list->m_Tail ? 0 : next;
    }

    // The element node before node, or null at the start.
    inline ListNode* Prev(List* list, ListNode* node)
    {
        ListNode* prev = node->m_Prev;
        return prev == &list->m_Head ? 0 : prev;
    }

    // True when the list holds no element.
    inline bool IsEmpty(const List* list)
    {
        return list->m_Head.m_Next == &list->m_Tail;
    }
}
