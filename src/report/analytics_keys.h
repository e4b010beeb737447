#pragma once
// The analytics SDK's key material and the lock of its cipher.
//
// Each key is a setting whose default is the built-in value, read afresh on
// every call; any thread may call. Never log them.
#include <mutex>
#include <string>

namespace report {

// The application keys: 16 upper-case letters and digits each; the debug
// key replaces the other in debug mode.
//   $PELRIN_ANALYTICS_APP_KEY        the installer's application key
//   $PELRIN_ANALYTICS_DEBUG_APP_KEY  the SDK's debug application key
std::string AnalyticsAppKey();
std::string AnalyticsDebugAppKey();

// The session-key pair used when no fresh key can be made, and the public
// key that wraps fresh ones. The three belong together (the wrapped key is
// the session key enciphered with the public key), so a deployment that
// replaces one replaces all three.
//   $PELRIN_ANALYTICS_SESSION_KEY          16 lower-case hex digits
//   $PELRIN_ANALYTICS_WRAPPED_SESSION_KEY  Base64 text (172 characters)
//   $PELRIN_ANALYTICS_PUBLIC_KEY_FILE      file with the PEM public key;
//                                          unreadable: empty
std::string DefaultSessionKey();
std::string DefaultWrappedSessionKey();
std::string AnalyticsRsaPublicKey();

// Makes each package encryption and decryption exclusive, process-wide.
extern std::mutex AesStateLock;

}  // namespace report
