// table_keys.h - the keys that the table benchmarks store and look up:
// 100,000 addresses in a scattered order (a prime stride), made once.
#pragma once

#include <string>
#include <vector>

constexpr int table_key_count = 100000;

inline const std::vector<std::string> &table_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> v;
        v.reserve(table_key_count);
        for (int i = 0; i < table_key_count; i++)
            v.push_back("user" + std::to_string(i * 7919 % 1000003) + "@example.com");
        return v;
    }();
    return keys;
}
