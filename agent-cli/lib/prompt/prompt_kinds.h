// The questions that the connect command asks, by kind.
#pragma once

namespace prompt {

inline constexpr int kServerAddress = 1;
inline constexpr int kAuthenticate = 8;
inline constexpr int kCertificate = 11;
inline constexpr int kConnectKey = 14;
inline constexpr int kBackupNow = 15;

// Choice values of the yes/no questions.
inline constexpr int kYes = 1;
inline constexpr int kNo = 2;

// UI text ids of the question and of the repeat text of a kind; -1 for none.
int questionTextId(int kind);
int retryTextId(int kind);

} // namespace prompt
