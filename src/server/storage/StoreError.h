#pragma once

#include <stdexcept>
#include <string>

namespace tolly {

// The data folder or one of its files cannot be used. what() is the
// user-facing reason.
class StoreError : public std::runtime_error {
public:
  explicit StoreError(const std::string& reason) : std::runtime_error(reason) {}
};

// Another hub holds the data folder's lock.
class DataFolderInUse : public StoreError {
public:
  using StoreError::StoreError;
};

}  // namespace tolly
