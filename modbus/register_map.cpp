/*
 * Copies the words of one register read into the record, starting at the entry's byte offset.
 */
#include "register_map.h"

#include <cstring>

void PlaceWords(const RegisterEntry& entry, const std::uint16_t* words, kelvor_3_Data_t& record) {
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  std::memcpy(bytes + entry.offset, words, entry.count * sizeof(std::uint16_t));
}
