// What must never be stored: text that looks like a secret key, token or password.
#pragma once
#include <string_view>

namespace threadle {

inline constexpr const char* kSecretMessage = "检测到疑似密钥原值，请用凭据别名代替";

// Whether text holds anything shaped like a credential: a private key block, an API key or token of
// a known service (each by a prefix or structure that ordinary text does not have), or a URL with a
// password. One linear-time scan over the bytes, so any attachment can be checked.
bool secretMatch(std::string_view text);

}  // namespace threadle
