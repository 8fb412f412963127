// Value objects: reference counting, strings, dictionaries (bucket order) and lists.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "json/obool.h"
#include "json/odict.h"
#include "json/ofloat.h"
#include "json/oint.h"
#include "json/olist.h"
#include "json/ostring.h"

namespace {

// Checks who owns a reference at each step, how strings grow, and in which order dictionaries and
// lists are walked. A new object has a count of one, and storing it in a container hands that
// reference over, so a test that goes on using a stored value takes an extra one first or reads it
// while the container lives. Releasing a container drops the references it holds. The helpers
// dict_keys and list_ints turn a walk into a vector, so that order can be compared directly.
TEST(OObject, KindTestsAndCodes)
{
    OInt *i = oint_create(-5);
    OString *s = ostring_create_from_cstr("x");
    ODict *d = odict_create();
    OList *l = olist_create();
    OFloat *f = ofloat_create(2.5);
    // Any nonzero input is meant to read back as 1, which the value check below confirms for 7.
    OBool *b = obool_create(7);
    std::vector<OObject *> all = {oobject_of(i), oobject_of(s), oobject_of(d),
                                  oobject_of(l), oobject_of(f), oobject_of(b)};
    for (size_t k = 0; k < all.size(); k++) {
        // The kind codes run from 1 in the order of the vector, so index 3, the list, has code 4.
        // Reordering the vector breaks this.
        int code = int(k) + 1;
        EXPECT_EQ(oobject_type(all[k]), code);
        EXPECT_EQ(all[k]->refcount, 1);
        // Six conversions on six objects: a conversion gives null unless the object is of its own
        // kind.
        EXPECT_EQ(oobject_as_oint(all[k]) != nullptr, code == OTYPE_OINT);
        EXPECT_EQ(oobject_as_ostring(all[k]) != nullptr, code == OTYPE_OSTRING);
        EXPECT_EQ(oobject_as_odict(all[k]) != nullptr, code == OTYPE_ODICT);
        EXPECT_EQ(oobject_as_olist(all[k]) != nullptr, code == OTYPE_OLIST);
        EXPECT_EQ(oobject_as_ofloat(all[k]) != nullptr, code == OTYPE_OFLOAT);
        EXPECT_EQ(oobject_as_obool(all[k]) != nullptr, code == OTYPE_OBOOL);
    }
    EXPECT_EQ(oobject_as_oint(nullptr), nullptr);
    EXPECT_EQ(oint_value(i), -5);
    EXPECT_EQ(ofloat_value(f), 2.5);
    EXPECT_EQ(obool_value(b), 1);
    for (OObject *o : all)
        oobject_decref(o);
    // Releasing null is accepted and does nothing.
    oobject_decref(static_cast<OObject *>(nullptr));
}

TEST(OString, GrowthDoublesTheNeededCapacity)
{
    struct Case {
        std::vector<std::string> appends;
        size_t capacity;
        std::string text;
    };
    // Capacity changes only when the new length exceeds it, and then becomes twice that length.
    // For abc, def, g: 3 gives 6, length 6 still fits exactly, and 7 gives 14. The terminating
    // zero is therefore not part of the capacity.
    const Case cases[] = {
        {{}, 0, ""},
        {{"a"}, 2, "a"},
        {{"hello"}, 10, "hello"},
        {{"a", "b"}, 2, "ab"},
        {{"a", "b", "c"}, 6, "abc"},
        {{"abc", "de"}, 6, "abcde"},
        {{"abc", "def", "g"}, 14, "abcdefg"},
    };
    for (const Case &c : cases) {
        OString *s = ostring_create();
        for (const std::string &a : c.appends) {
            // Single characters take the other append function, so both must follow the same
            // growth rule.
            if (a.size() == 1)
                ostring_append_char(s, a[0]);
            else
                ostring_append(s, a.c_str());
        }
        EXPECT_EQ(s->capacity, c.capacity) << c.text;
        EXPECT_EQ(s->length, c.text.size());
        EXPECT_EQ(std::string(ostring_cstr(s)), c.text);
        oobject_decref(s);
    }
}

TEST(OString, SubstringAndIntegers)
{
    // Both indexes are inclusive: 1 to 3 of hello is ell, three characters.
    OString *s = ostring_create_from_substr("hello", 1, 3);
    EXPECT_STREQ(ostring_cstr(s), "ell");
    EXPECT_EQ(s->length, 3u);
    // The lowest value has no positive counterpart in 64 bits, so code that negates before
    // printing would overflow. Zero must still produce one digit.
    ostring_append_int(s, INT64_MIN);
    ostring_append_int(s, 0);
    ostring_append_int(s, INT64_MAX);
    EXPECT_STREQ(ostring_cstr(s), "ell-922337203685477580809223372036854775807");
    oobject_decref(s);
}

// Keys are copied into strings, so the result stays valid after the dictionary changes or is
// released.
std::vector<std::string> dict_keys(const ODict *d)
{
    std::vector<std::string> keys;
    odict_foreach(d, [](const char *key, OObject *, void *opaque) {
        static_cast<std::vector<std::string> *>(opaque)->push_back(key);
    }, &keys);
    return keys;
}

TEST(ODict, BucketsOfKnownKeys)
{
    // Iteration goes by bucket number, so these values fix a visible order: class at 211 comes
    // before data at 505, whichever was stored first.
    EXPECT_EQ(odict_bucket("data"), 505u);
    EXPECT_EQ(odict_bucket("class"), 211u);
    EXPECT_EQ(odict_bucket(""), 57u);
}

TEST(ODict, IterationFollowsBucketsAndReplacementKeepsPlace)
{
    ODict *d = odict_create();
    OInt *first = oint_create(1);
    // The store below takes over one reference; this extra one keeps first readable after the
    // dictionary has let go of it.
    oobject_incref(first);
    odict_store_obj(d, "data", first);
    odict_store_obj(d, "class", ostring_create_from_cstr("X"));
    EXPECT_EQ(dict_keys(d), (std::vector<std::string>{"class", "data"}));
    EXPECT_EQ(first->base.refcount, 2);

    // Storing under an existing key replaces the value in place: the count of keys stays at 2 and
    // the order is unchanged.
    odict_store_obj(d, "data", oint_create(2));
    EXPECT_EQ(first->base.refcount, 1);  // the old value's reference was dropped
    EXPECT_EQ(dict_keys(d), (std::vector<std::string>{"class", "data"}));
    EXPECT_EQ(odict_get_int64(d, "data"), 2);
    EXPECT_EQ(odict_count(d), 2u);
    oobject_decref(first);
    oobject_decref(d);
}

TEST(ODict, KeysOfOneBucketIterateNewestFirst)
{
    // Find three keys sharing a bucket.
    std::vector<std::string> same;
    unsigned bucket = odict_bucket("k0");
    same.push_back("k0");
    // The upper bound keeps the search from running forever if too few keys collide; the assertion
    // after it then stops the test before same[1] and same[2] are used.
    for (int i = 1; same.size() < 3 && i < 100000; i++) {
        std::string k = "k" + std::to_string(i);
        if (odict_bucket(k.c_str()) == bucket)
            same.push_back(k);
    }
    ASSERT_EQ(same.size(), 3u);
    ODict *d = odict_create();
    for (const std::string &k : same)
        odict_store_obj(d, k.c_str(), oint_create(0));
    EXPECT_EQ(dict_keys(d), (std::vector<std::string>{same[2], same[1], same[0]}));
    // Removes the middle key of the three, so its neighbours must be joined up again for the walk
    // to reach both.
    odict_delete(d, same[1].c_str());
    EXPECT_EQ(dict_keys(d), (std::vector<std::string>{same[2], same[0]}));
    EXPECT_EQ(odict_count(d), 2u);
    EXPECT_EQ(odict_lookup(d, same[1].c_str()), nullptr);
    // Deleting an absent key changes nothing.
    odict_delete(d, "absent");
    EXPECT_EQ(odict_count(d), 2u);
    oobject_decref(d);
}

TEST(ODict, ManyKeysIterateInBucketOrder)
{
    ODict *d = odict_create();
    for (int i = 0; i < 2000; i++)
        odict_store_obj(d, ("key" + std::to_string(i)).c_str(), oint_create(i));
    EXPECT_EQ(odict_count(d), 2000u);
    std::vector<std::string> keys = dict_keys(d);
    ASSERT_EQ(keys.size(), 2000u);
    // Starts at 1 because each key is compared with the one before it. Bucket numbers may repeat
    // but must never fall.
    for (size_t i = 1; i < keys.size(); i++) {
        unsigned a = odict_bucket(keys[i - 1].c_str()), b = odict_bucket(keys[i].c_str());
        ASSERT_LE(a, b);
        if (a == b) {  // newest first: the later-inserted key has the larger number
            ASSERT_GT(std::stoi(keys[i - 1].substr(3)), std::stoi(keys[i].substr(3)));
        }
    }
    for (int i = 0; i < 2000; i += 7)
        EXPECT_EQ(odict_get_int64(d, ("key" + std::to_string(i)).c_str()), i);
    oobject_decref(d);
}

TEST(ODict, TypedAndTolerantGetters)
{
    ODict *d = odict_create();
    odict_store_obj(d, "s", ostring_create_from_cstr("text"));
    odict_store_obj(d, "i", oint_create(-42));
    odict_store_obj(d, "b", obool_create(1));
    odict_store_obj(d, "l", olist_create());
    EXPECT_STREQ(odict_get_string(d, "s"), "text");
    EXPECT_EQ(odict_get_int64(d, "i"), -42);
    EXPECT_EQ(odict_get_boolean(d, "b"), 1);
    EXPECT_NE(odict_get_list(d, "l"), nullptr);
    EXPECT_EQ(odict_has_key(d, "s"), 1);
    EXPECT_EQ(odict_has_key(d, "x"), 0);
    EXPECT_STREQ(odict_try_get_string(d, "s"), "text");
    // The tolerant getter gives null both for a value of another kind and for a missing key, so
    // null does not tell the two apart.
    EXPECT_EQ(odict_try_get_string(d, "i"), nullptr);
    EXPECT_EQ(odict_try_get_string(d, "x"), nullptr);
    EXPECT_EQ(odict_get_int64_default(d, "i", 9), -42);
    // The default also stands in for a value of the wrong kind, not just for an absent key.
    EXPECT_EQ(odict_get_int64_default(d, "s", 9), 9);
    EXPECT_EQ(odict_get_int64_default(d, "x", 9), 9);
    oobject_decref(d);
}

TEST(ODictDeathTest, TypedGetterOnMissingOrWrongKindAborts)
{
    ODict *d = odict_create();
    odict_store_obj(d, "s", ostring_create_from_cstr("text"));
    // The strict getters abort in a child process, so d is still intact here and must be released
    // below.
    EXPECT_DEATH(odict_get_int64(d, "s"), "assertion failed");
    EXPECT_DEATH(odict_get_string(d, "missing"), "assertion failed");
    oobject_decref(d);
}

// For lists of integers only: the conversion gives null for an element of any other kind.
std::vector<int64_t> list_ints(const OList *l)
{
    std::vector<int64_t> v;
    olist_foreach(l, [](OObject *e, void *opaque) {
        static_cast<std::vector<int64_t> *>(opaque)->push_back(oint_value(oobject_as_oint(e)));
    }, &v);
    return v;
}

TEST(OList, OrderPeekPopAndCopy)
{
    OList *l = olist_create();
    EXPECT_EQ(olist_is_empty(l), 1);
    EXPECT_EQ(olist_peek(l), nullptr);
    EXPECT_EQ(olist_pop(l), nullptr);
    EXPECT_EQ(olist_peek(nullptr), nullptr);
    EXPECT_EQ(olist_pop(nullptr), nullptr);

    OInt *a = oint_create(1), *b = oint_create(2);
    olist_append_obj(l, a);
    olist_append_obj(l, b);
    EXPECT_EQ(olist_is_empty(l), 0);
    EXPECT_EQ(list_ints(l), (std::vector<int64_t>{1, 2}));

    // The copy is a new list over the same elements, so each count rises to 2, and releasing the
    // copy brings it back to 1 without disturbing the original.
    OList *copy = olist_copy(l);
    EXPECT_EQ(a->base.refcount, 2);
    EXPECT_EQ(b->base.refcount, 2);
    EXPECT_EQ(list_ints(copy), (std::vector<int64_t>{1, 2}));
    oobject_decref(copy);
    EXPECT_EQ(a->base.refcount, 1);
    EXPECT_EQ(b->base.refcount, 1);
    EXPECT_EQ(list_ints(l), (std::vector<int64_t>{1, 2}));

    // Peeking leaves both the element and its reference with the list, unlike the pop that
    // follows.
    EXPECT_EQ(olist_peek(l), oobject_of(a));
    OObject *popped = olist_pop(l);
    EXPECT_EQ(popped, oobject_of(a));
    EXPECT_EQ(a->base.refcount, 1);  // the reference went to us
    // This drops the last reference to the first element, so a must not be used after it.
    oobject_decref(popped);
    EXPECT_EQ(list_ints(l), (std::vector<int64_t>{2}));
    // Appending after a pop checks that the list still links new elements behind the remaining
    // one.
    olist_append_obj(l, oint_create(3));
    EXPECT_EQ(list_ints(l), (std::vector<int64_t>{2, 3}));
    oobject_decref(l);
}

TEST(OList, DestroyDropsNestedElements)
{
    OString *shared = ostring_create_from_cstr("shared");
    OList *inner = olist_create();
    oobject_incref(shared);
    olist_append_obj(inner, shared);
    ODict *d = odict_create();
    oobject_incref(shared);
    odict_store_obj(d, "s", shared);
    odict_store_obj(d, "inner", inner);
    OList *outer = olist_create();
    olist_append_obj(outer, d);
    // One reference is ours, one belongs to the inner list and one to the dictionary.
    EXPECT_EQ(shared->base.refcount, 3);
    // The release runs from the outer list to the dictionary, then to its string and to the inner
    // list with its string. That drops two references to shared and leaves ours, which is why its
    // count can still be read.
    oobject_decref(outer);
    EXPECT_EQ(shared->base.refcount, 1);
    oobject_decref(shared);
}

}  // namespace
