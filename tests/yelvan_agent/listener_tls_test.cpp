// The listener's first-byte decision: what each kind of first byte becomes under each TLSAccept.
#include <gtest/gtest.h>

#include "yelvan_agent/listener_tls.h"

TEST(ListenerFirstByte, DecidesByTheKindsAccepted) {
  const int plain = TLS_KIND_UNENCRYPTED;
  const int psk = TLS_KIND_PSK;
  const int cert = TLS_KIND_CERT;
  struct {
    unsigned char first;
    int accept;
    FIRST_BYTE_DECISION decision;
  } cases[] = {
      // A handshake record starts with 0x16; a plain key, a framed request ("YVND") or anything
      // else is plain.
      {0x16, psk, FIRST_BYTE_TLS},
      {0x16, cert, FIRST_BYTE_TLS},
      {0x16, plain | psk | cert, FIRST_BYTE_TLS},
      {0x16, plain, FIRST_BYTE_REFUSED_TLS},
      {'a', plain, FIRST_BYTE_PLAIN},
      {'Y', plain | cert, FIRST_BYTE_PLAIN},
      {'a', psk, FIRST_BYTE_REFUSED_PLAIN},
      {'Y', psk | cert, FIRST_BYTE_REFUSED_PLAIN},
      // Other record types are no client hello.
      {0x15, psk, FIRST_BYTE_REFUSED_PLAIN},
      {0x17, plain, FIRST_BYTE_PLAIN},
      {0x00, plain | psk, FIRST_BYTE_PLAIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decision, decide_first_byte(c.first, c.accept))
        << static_cast<int>(c.first) << " " << c.accept;
  }
  EXPECT_EQ("connection from \"10.0.0.1\" rejected: TLS connections are not accepted",
            first_byte_refusal(FIRST_BYTE_REFUSED_TLS, "10.0.0.1"));
  EXPECT_EQ("connection from \"::1\" rejected: unencrypted connections are not accepted",
            first_byte_refusal(FIRST_BYTE_REFUSED_PLAIN, "::1"));
}
