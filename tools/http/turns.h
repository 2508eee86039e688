// Work queued by client address and taken in turn from each: the address
// whose turn it is gives its oldest item, then goes to the back of the line
// if it has more. One client with a hundred items queued delays another's
// first item by one of its own at most.
#pragma once

#include <deque>
#include <map>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace kelvor::http {

template <typename Item>
class Turns {
 public:
  bool Empty() const { return line_.empty(); }

  void Push(const boost::asio::ip::address& client, Item item) {
    auto& items = pending_[client];
    if (items.empty()) line_.push_back(client);
    items.push_back(std::move(item));
  }

  // The oldest item of the address whose turn it is. Not when Empty().
  Item Pop() {
    const auto client = line_.front();
    line_.pop_front();
    auto& items = pending_[client];
    Item item = std::move(items.front());
    items.pop_front();
    if (items.empty()) {
      pending_.erase(client);
    } else {
      line_.push_back(client);
    }
    return item;
  }

 private:
  std::map<boost::asio::ip::address, std::deque<Item>> pending_;
  // Addresses with items pending, in the order they take their turns.
  std::deque<boost::asio::ip::address> line_;
};

}  // namespace kelvor::http
