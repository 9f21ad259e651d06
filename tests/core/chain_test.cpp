/*
 * Checks the circular doubly linked chain, whose head holds the last link and a count. Links are
 * embedded in the caller's items, so the chain works on items that live on each test's stack. A
 * walk starts from null and ends at null although the links themselves form a ring.
 */
#include "../support/support.hpp"

namespace {

struct Item {
    // Must stay the first member: walk casts a link's address straight to its Item.
    CHAIN4LINK link;
    int id;
};

std::vector<int> walk(CHAIN4 *chain) {
    std::vector<int> ids;
    for (CHAIN4LINK *l = chain4next(chain, nullptr); l != nullptr; l = chain4next(chain, l))
        ids.push_back(reinterpret_cast<Item *>(l)->id);
    return ids;
}

TEST(Chain, EmptyChainGivesNull) {
    CHAIN4 chain = {};
    EXPECT_EQ(chain4next(&chain, nullptr), nullptr);
    EXPECT_EQ(chain4first(&chain), nullptr);
    EXPECT_EQ(chain4last(&chain), nullptr);
    EXPECT_EQ(chain4pop(&chain), nullptr);
    EXPECT_EQ(chain.count, 0);
}

TEST(Chain, OneLinkPointsAtItself) {
    CHAIN4 chain = {};
    Item a = {{}, 1};
    chain4add(&chain, &a.link);
    EXPECT_EQ(chain4first(&chain), &a.link);
    EXPECT_EQ(chain4last(&chain), &a.link);
    // The ring closes on itself, so a lone link is its own next and prev; the head must still go
    // back to null when that link is removed.
    EXPECT_EQ(a.link.next, &a.link);
    EXPECT_EQ(a.link.prev, &a.link);
    EXPECT_EQ(chain.count, 1);
    chain4remove(&chain, &a.link);
    EXPECT_EQ(chain.last, nullptr);
    EXPECT_EQ(chain.count, 0);
}

TEST(Chain, WalksInOrderAndPopsFromTheEnd) {
    CHAIN4 chain = {};
    Item a = {{}, 1}, b = {{}, 2}, c = {{}, 3};
    chain4add(&chain, &a.link);
    chain4add(&chain, &b.link);
    chain4add(&chain, &c.link);
    EXPECT_EQ(walk(&chain), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(chain4pop(&chain), &c.link);
    EXPECT_EQ(chain4pop(&chain), &b.link);
    EXPECT_EQ(chain4pop(&chain), &a.link);
    EXPECT_EQ(chain4pop(&chain), nullptr);
}

TEST(Chain, RemoveFirstAndLastOfThree) {
    CHAIN4 chain = {};
    Item a = {{}, 1}, b = {{}, 2}, c = {{}, 3};
    chain4add(&chain, &a.link);
    chain4add(&chain, &b.link);
    chain4add(&chain, &c.link);
    // Taking out the first link must move the start to b, and taking out the last must move the
    // head's last back to b.
    chain4remove(&chain, &a.link);
    EXPECT_EQ(chain4first(&chain), &b.link);
    chain4remove(&chain, &c.link);
    EXPECT_EQ(chain4last(&chain), &b.link);
    EXPECT_EQ(walk(&chain), (std::vector<int>{2}));
    // Removing null changes nothing, so the count stays at 1.
    chain4remove(&chain, nullptr);
    EXPECT_EQ(chain.count, 1);
}

TEST(Chain, InsertAfterMovesLastOnlyForTheLastAnchor) {
    CHAIN4 chain = {};
    Item a = {{}, 1}, b = {{}, 2}, c = {{}, 3};
    chain4add(&chain, &a.link);
    chain4insert_after(&chain, &a.link, &b.link);
    EXPECT_EQ(chain4last(&chain), &b.link);
    // The anchor a is no longer last, so c goes between a and b and last stays on b, giving 1, 3,
    // 2.
    chain4insert_after(&chain, &a.link, &c.link);
    EXPECT_EQ(chain4last(&chain), &b.link);
    EXPECT_EQ(walk(&chain), (std::vector<int>{1, 3, 2}));
}

}  // namespace
