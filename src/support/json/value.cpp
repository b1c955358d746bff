// The storage of values: strings, arrays and objects, and freeing a tree.

#include "support/json.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "support/json/internal.hpp"

namespace json {

namespace detail {

// Lays out one size_t header holding the capacity, followed by the elements, and returns a pointer
// just past the header; grow_elements and free_elements step back one word to reach it. A capacity
// of zero allocates nothing and gives null.
void* allocate_elements(std::size_t capacity, std::size_t element_size) {
  if (capacity == 0) return nullptr;
  auto* block =
      static_cast<std::size_t*>(std::malloc(sizeof(std::size_t) + capacity * element_size));
  if (block == nullptr) throw std::bad_alloc();
  block[0] = capacity;
  return block + 1;
}

// Returns a buffer with room for `capacity` elements holding the old elements' bytes, moved
// without constructors; the old pointer is dead afterwards. Null starts a fresh block, since
// realloc of null acts as malloc.
void* grow_elements(void* elements, std::size_t capacity, std::size_t element_size) {
  void* old = elements == nullptr ? nullptr : static_cast<std::size_t*>(elements) - 1;
  if (old != nullptr && (static_cast<std::size_t*>(old)[0] & kCarvedWord)) {
    // A carved buffer cannot grow in its block: it moves to the heap.
    const std::size_t word = static_cast<std::size_t*>(old)[0];
    auto* block =
        static_cast<std::size_t*>(std::malloc(sizeof(std::size_t) + capacity * element_size));
    if (block == nullptr) throw std::bad_alloc();
    // The low 32 bits of the header bound how many elements are copied, never more than the new
    // capacity; bits 32 to 62 go to give_back with the old block.
    std::memcpy(static_cast<void*>(block + 1), elements,
                std::min<std::size_t>(word & 0xFFFFFFFFu, capacity) * element_size);
    block[0] = capacity;
    give_back(old, (word >> 32) & 0x7FFFFFFFu);
    return block + 1;
  }
  auto* block =
      static_cast<std::size_t*>(std::realloc(old, sizeof(std::size_t) + capacity * element_size));
  // A failed realloc leaves the old block in place, so throwing here loses no elements.
  if (block == nullptr) throw std::bad_alloc();
  block[0] = capacity;
  return block + 1;
}

// Releases only the buffer: callers destroy the elements first. Null is ignored.
void free_elements(void* elements) noexcept {
  if (elements == nullptr) return;
  auto* block = static_cast<std::size_t*>(elements) - 1;
  if (block[0] & kCarvedWord) {
    give_back(block, (block[0] >> 32) & 0x7FFFFFFFu);
  } else {
    std::free(block);
  }
}

}  // namespace detail

// Up to kInlineMax bytes are stored in the object itself from byte offset 1, with the length
// shifted left by four in head_; longer text is copied into an exact-size malloc buffer without a
// terminator. The empty string copies nothing.
void String::init(std::string_view text) {
  const std::size_t n = text.size();
  ptr_ = nullptr;
  if (n <= detail::kInlineMax) {
    head_ = detail::head(Kind::string) | detail::kInlineBit | (static_cast<std::uint64_t>(n) << 4);
    if (n != 0) std::memcpy(reinterpret_cast<char*>(this) + 1, text.data(), n);
    return;
  }
  auto* bytes = static_cast<char*>(std::malloc(n));
  if (bytes == nullptr) throw std::bad_alloc();
  std::memcpy(bytes, text.data(), n);
  head_ = detail::head(Kind::string, n);
  ptr_ = bytes;
}

// A carved string keeps a 32-bit value in the four bytes before its text, and those bytes start
// the block handed to give_back.
void String::free_heap() noexcept {
  if (head_ & detail::kCarvedBit) {
    std::uint32_t offset = 0;
    std::memcpy(&offset, ptr_ - 4, 4);
    detail::give_back(ptr_ - 4, offset);
  } else {
    std::free(const_cast<char*>(ptr_));
  }
}

std::ostream& operator<<(std::ostream& out, const String& s) { return out << s.view(); }

// Delegating to Array() means a throw while copying runs the destructor, which frees the elements
// already built.
Array::Array(std::initializer_list<Value> values) : Array() {
  reserve(values.size());
  for (const Value& v : values) emplace_back(v);
}

Array::Array(std::size_t n, const Value& value) : Array() {
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) emplace_back(value);
}

Array::Array(const Array& other) : Array() {
  reserve(other.size());
  for (const Value& v : other) emplace_back(v);
}

// Copy and swap: a throw while copying leaves *this unchanged, and the old elements die with
// `copy`.
Array& Array::operator=(const Array& other) {
  if (this != &other) {
    Array copy(other);
    swap(copy);
  }
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  Array moved(std::move(other));
  swap(moved);
  return *this;
}

// Only grows; a smaller n does nothing.
void Array::reserve(std::size_t n) {
  if (n > capacity()) data_ = static_cast<Value*>(detail::grow_elements(data_, n, sizeof(Value)));
}

// Keeps the buffer and its capacity for reuse.
void Array::clear() noexcept {
  for (Value& v : *this) v.~Value();
  set_size(0);
}

// Returns raw memory one past the last element, growing when full: capacity goes 0 to 4, 4 to 8,
// then 16.
Value* Array::make_room() {
  const std::size_t n = size();
  if (n == capacity()) reserve(n < 4 ? 4 : n * 2);
  return data_ + n;
}

Value& Array::at(std::size_t i) {
  if (i >= size()) throw std::out_of_range("json::Array::at");
  return data_[i];
}

const Value& Array::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("json::Array::at");
  return data_[i];
}

void Array::pop_back() {
  data_[size() - 1].~Value();
  set_size(size() - 1);
}

// Reserves once, so appending the default tail never regrows.
void Array::resize(std::size_t n) {
  while (size() > n) pop_back();
  reserve(n);
  while (size() < n) emplace_back();
}

Value* Array::insert(const Value* pos, Value v) {
  // The offset is taken before make_room because growing may move the buffer and leave `pos`
  // dangling. Example: size 3, insert at 1 shifts elements 1 and 2 up to slots 2 and 3.
  const auto at = static_cast<std::size_t>(pos - data_);
  const std::size_t n = size();
  make_room();
  std::memmove(static_cast<void*>(data_ + at + 1), static_cast<const void*>(data_ + at),
               (n - at) * sizeof(Value));
  std::memcpy(static_cast<void*>(data_ + at), static_cast<const void*>(&v), sizeof(Value));
  // `v`'s bytes now belong to the array; nulling it keeps its destructor from freeing them.
  v.set_scalar(Kind::null);
  set_size(n + 1);
  return data_ + at;
}

// Example: size 5, erase(1, 3) destroys elements 1 and 2, slides 3 and 4 down to slots 1 and 2,
// and leaves size 3.
Value* Array::erase(const Value* first, const Value* last) {
  const auto at = static_cast<std::size_t>(first - data_);
  const auto count = static_cast<std::size_t>(last - first);
  const std::size_t n = size();
  for (std::size_t i = at; i < at + count; ++i) data_[i].~Value();
  std::memmove(static_cast<void*>(data_ + at), static_cast<const void*>(data_ + at + count),
               (n - at - count) * sizeof(Value));
  set_size(n - count);
  return data_ + at;
}

Value* Array::erase(const Value* pos) { return erase(pos, pos + 1); }

bool operator==(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Goes through emplace, so members end up sorted and a repeated key keeps its first value: {b:1,
// a:2, b:3} becomes {a:2, b:1}.
Object::Object(std::initializer_list<Member> members) : Object() {
  reserve(members.size());
  for (const Member& m : members) emplace(m.first.view(), m.second);
}

// The size rises after each member is built, so if a copy throws, the destructor run for a
// delegating constructor destroys only members that exist.
Object::Object(const Object& other) : Object() {
  const std::size_t n = other.size();
  if (n == 0) return;
  data_ = static_cast<Member*>(detail::allocate_elements(n, sizeof(Member)));
  for (std::size_t i = 0; i < n; ++i) {
    new (data_ + i) Member(other.data_[i]);
    set_size(i + 1);
  }
}

Object& Object::operator=(const Object& other) {
  if (this != &other) {
    Object copy(other);
    swap(copy);
  }
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  Object moved(std::move(other));
  swap(moved);
  return *this;
}

void Object::reserve(std::size_t n) {
  if (n > detail::capacity_of(data_))
    data_ = static_cast<Member*>(detail::grow_elements(data_, n, sizeof(Member)));
}

void Object::clear() noexcept {
  for (Member& m : *this) m.~Member();
  set_size(0);
}

// Binary search over keys kept in ascending byte order, giving the first key not less than `key`,
// or end(). Example: keys a, c, e with "d" stop at e, where d belongs.
const Member* Object::lower_bound(std::string_view key) const {
  const Member* first = data_;
  std::size_t count = size();
  while (count > 0) {
    const std::size_t half = count / 2;
    if (first[half].first.view() < key) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

Member* Object::lower_bound(std::string_view key) {
  return const_cast<Member*>(static_cast<const Object&>(*this).lower_bound(key));
}

const Member* Object::find(std::string_view key) const {
  const Member* at = lower_bound(key);
  return at != end() && at->first.view() == key ? at : end();
}

Member* Object::find(std::string_view key) {
  return const_cast<Member*>(static_cast<const Object&>(*this).find(key));
}

Value& Object::at(std::string_view key) {
  Member* m = find(key);
  if (m == end()) throw std::out_of_range("json::Object::at");
  return m->second;
}

const Value& Object::at(std::string_view key) const {
  const Member* m = find(key);
  if (m == end()) throw std::out_of_range("json::Object::at");
  return m->second;
}

Member* Object::insert_at(std::size_t at, std::string_view key, Value&& value) {
  // The key is copied before anything moves, so a throw here leaves the members untouched.
  String name(key);
  const std::size_t n = size();
  const std::size_t capacity = detail::capacity_of(data_);
  if (n == capacity) reserve(n < 4 ? 4 : n * 2);
  // `at` is an index rather than a pointer because reserve may have moved the buffer.
  std::memmove(static_cast<void*>(data_ + at + 1), static_cast<const void*>(data_ + at),
               (n - at) * sizeof(Member));
  new (data_ + at) Member(std::move(name), std::move(value));
  set_size(n + 1);
  return data_ + at;
}

// A missing key is inserted with a default Value, so reading through this operator can grow the
// object.
Value& Object::operator[](std::string_view key) {
  Member* at = lower_bound(key);
  if (at != end() && at->first.view() == key) return at->second;
  return insert_at(static_cast<std::size_t>(at - data_), key, Value())->second;
}

// An existing key keeps its old value and the flag is false.
std::pair<Member*, bool> Object::emplace(std::string_view key, Value value) {
  Member* at = lower_bound(key);
  if (at != end() && at->first.view() == key) return {at, false};
  return {insert_at(static_cast<std::size_t>(at - data_), key, std::move(value)), true};
}

std::pair<Member*, bool> Object::insert(Member member) {
  return emplace(member.first.view(), std::move(member.second));
}

std::pair<Member*, bool> Object::insert_or_assign(std::string_view key, Value value) {
  Member* at = lower_bound(key);
  if (at != end() && at->first.view() == key) {
    at->second = std::move(value);
    return {at, false};
  }
  return {insert_at(static_cast<std::size_t>(at - data_), key, std::move(value)), true};
}

// Returns the member that followed, or end() after erasing the last.
Member* Object::erase(const Member* pos) {
  const auto at = static_cast<std::size_t>(pos - data_);
  const std::size_t n = size();
  data_[at].~Member();
  std::memmove(static_cast<void*>(data_ + at), static_cast<const void*>(data_ + at + 1),
               (n - at - 1) * sizeof(Member));
  set_size(n - 1);
  return data_ + at;
}

// Keys are unique, so the count is 0 or 1.
std::size_t Object::erase(std::string_view key) {
  const Member* m = find(key);
  if (m == end()) return 0;
  erase(m);
  return 1;
}

// Both sides are sorted by key, so position-by-position comparison ignores insertion order.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a.begin()[i] == b.begin()[i])) return false;
  }
  return true;
}

Value::Value(const Value& other) {
  switch (other.kind()) {
    case Kind::string: new (&string_) String(other.string_); break;
    case Kind::array: new (&array_) Array(other.array_); break;
    case Kind::object: new (&object_) Object(other.object_); break;
    // Every kind without owned storage copies its raw bits.
    default: raw_ = other.raw_;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Signed 1 and unsigned 1 differ by kind, and floating values use ==, so NaN never equals
  // itself.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::null: return true;
    case Kind::boolean: return a.raw_.payload.b == b.raw_.payload.b;
    case Kind::unsigned_int: return a.raw_.payload.u == b.raw_.payload.u;
    case Kind::signed_int: return a.raw_.payload.i == b.raw_.payload.i;
    case Kind::floating: return a.raw_.payload.d == b.raw_.payload.d;
    case Kind::string: return a.string_ == b.string_;
    case Kind::array: return a.array_ == b.array_;
    case Kind::object: return a.object_ == b.object_;
  }
  return false;
}

namespace {

// Values waiting to be freed while a container is taken apart. The stack keeps
// its capacity between teardowns, so freeing a value allocates nothing once
// the thread has freed one of that size.
struct Teardown {
  ~Teardown();
  std::vector<Value> stack;
  // While set, every destroy() reached from inside the drain takes the ordinary path, so the stack
  // is never re-entered.
  bool running = false;
};
thread_local Teardown teardown;
// Static values are destroyed after the main thread's thread-local ones; from
// then on values are freed the ordinary way.
thread_local bool teardown_gone = false;
// After this, destroy() on this thread never touches the dead stack.
Teardown::~Teardown() { teardown_gone = true; }

}  // namespace

// A large value is freed outermost first: the big buffer of a long array goes
// back to the allocator while the elements it held still occupy the memory
// around it, and the elements follow as small blocks. Freed innermost first,
// the buffer would be the last and largest block to go, and glibc, finding the
// whole value coalesced into free space at the top of the heap, hands it all
// back to the system; the next document of that size then pays a page fault
// for every page it touches again.
void Value::destroy() noexcept {
  // Only a non-empty array or object, outside a drain and with the stack alive, reaches the loop.
  switch (kind()) {
    case Kind::string: string_.~String(); return;
    case Kind::array:
      if (array_.empty() || teardown_gone || teardown.running) {
        array_.~Array();
        return;
      }
      break;
    case Kind::object:
      if (object_.empty() || teardown_gone || teardown.running) {
        object_.~Object();
        return;
      }
      break;
    default: return;
  }
  Teardown& t = teardown;
  t.running = true;
  // Moves the children of `v` onto the stack by their bytes and frees the
  // container's own buffer (and its keys); `v` is left null. Running out of
  // memory for the stack, `v` is freed the ordinary way.
  auto take_children = [&t](Value& v) {
    if (v.is_array()) {
      Array& a = v.array_;
      const std::size_t n = a.size();
      if (n != 0) {
        try {
          // Room is made before any element moves, so push_back cannot throw halfway through a
          // container; capacity at least doubles each time.
          if (t.stack.capacity() - t.stack.size() < n)
            t.stack.reserve(std::max(t.stack.size() + n, 2 * t.stack.capacity()));
        } catch (const std::bad_alloc&) {
          // With running set, this destructor's children are also freed recursively.
          a.~Array();
          v.set_scalar(Kind::null);
          return;
        }
        for (Value& e : a) t.stack.push_back(std::move(e));
      }
      // The contents now sit on the stack, so only the buffer goes.
      detail::free_elements(a.data_);
      v.set_scalar(Kind::null);
    } else if (v.is_object()) {
      Object& o = v.object_;
      const std::size_t n = o.size();
      if (n != 0) {
        try {
          if (t.stack.capacity() - t.stack.size() < n)
            t.stack.reserve(std::max(t.stack.size() + n, 2 * t.stack.capacity()));
        } catch (const std::bad_alloc&) {
          o.~Object();
          v.set_scalar(Kind::null);
          return;
        }
        for (Member& m : o) {
          // Only values go on the stack; keys are freed here.
          m.first.~String();
          t.stack.push_back(std::move(m.second));
        }
      }
      detail::free_elements(o.data_);
      v.set_scalar(Kind::null);
    }
  };
  // Example: an array of two arrays of three numbers frees its own buffer, pops the second inner
  // array, pushes its numbers and frees that buffer, and so on.
  take_children(*this);
  while (!t.stack.empty()) {
    // A popped string is freed by v's destructor at the end of the iteration.
    Value v = std::move(t.stack.back());
    t.stack.pop_back();
    take_children(v);
  }
  // The next top-level destroy() on this thread can use the stack again.
  t.running = false;
}

}  // namespace json
