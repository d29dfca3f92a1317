#pragma once

#include <vector>

namespace gw::json {

// List is a vector that remembers whether it was present: an empty List is
// written as null unless it was marked present (read from an explicit []
// or built with MarkPresent), in which case it is written as []. A List
// with elements is always written as an array.
template <typename T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), present_(true) {}

  // Makes an empty list write as [] instead of null.
  void MarkPresent() { present_ = true; }
  // Makes the list empty and absent (written as null).
  void Reset() {
    this->clear();
    present_ = false;
  }
  bool present() const { return present_ || !this->empty(); }

  // Equal when the elements are and both write the same way ([] vs null).
  friend bool operator==(const List& a, const List& b) {
    return a.present() == b.present() && static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool present_ = false;
};

}  // namespace gw::json
