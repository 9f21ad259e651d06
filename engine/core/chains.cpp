// Intrusive circular doubly linked chains. Constant time; nothing allocates.
#include "engine/engine4.hpp"

// Links records into rings through a link embedded in each, storing only the last link, from which
// the first is one step away. Insertion and removal keep last and count in step with the ring.
// chain4add and chain4pop both work at the end, so together they behave as a stack.
CHAIN4LINK *chain4first(CHAIN4 *chain) {
    return chain->last == nullptr ? nullptr : chain->last->next;
}

CHAIN4LINK *chain4next(CHAIN4 *chain, CHAIN4LINK *link) {
    if (link == chain->last) return nullptr;  // also a null link on an empty chain
    if (link == nullptr) return chain4first(chain);
    return link->next;
}

CHAIN4LINK *chain4last(CHAIN4 *chain) { return chain->last; }

void chain4insert_after(CHAIN4 *chain, CHAIN4LINK *anchor, CHAIN4LINK *link) {
    if (chain->last == nullptr) {
        chain->last = link;
        link->next = link;
        link->prev = link;
    } else {
        link->prev = anchor;
        link->next = anchor->next;
        anchor->next->prev = link;
        anchor->next = link;
        // Without this, a link added at the end would be taken for the first.
        if (anchor == chain->last) chain->last = link;
    }
    chain->count++;
}

void chain4add(CHAIN4 *chain, CHAIN4LINK *link) { chain4insert_after(chain, chain->last, link); }

void chain4remove(CHAIN4 *chain, CHAIN4LINK *link) {
    if (link == nullptr) return;
    link->prev->next = link->next;
    link->next->prev = link->prev;
    // A lone link is its own predecessor, and removing it empties the chain.
    if (link == chain->last) chain->last = (link->prev == link) ? nullptr : link->prev;
    chain->count--;
}

CHAIN4LINK *chain4pop(CHAIN4 *chain) {
    CHAIN4LINK *link = chain->last;
    chain4remove(chain, link);
    return link;
}
