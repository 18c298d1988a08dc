// Hash tables that follow the devices around the board: a crowd of nearby devices can pass
// and leave, and a table keeps the buckets it grew to unless it is asked to give them back.
#pragma once

// Rehashes `table` to fit once it is mostly empty (under an eighth of its buckets used, past
// a small size), so that a table sized for a crowd that has left does not stay that size.
template <typename Table>
void shrink_when_sparse(Table& table) {
    if (table.bucket_count() > 64 && table.size() < table.bucket_count() / 8) table.rehash(table.size() * 2);
}
