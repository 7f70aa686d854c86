#!/usr/bin/env python3
"""totp.py BASE32_SECRET [OFFSET_STEPS]: the RFC 6238 code (HMAC-SHA-1, 6 digits, 30 s) for now,
computed independently of the server with Python's hmac."""
import base64
import hmac
import struct
import sys
import time

secret = sys.argv[1].upper()
secret += "=" * (-len(secret) % 8)
key = base64.b32decode(secret)
step = int(time.time()) // 30 + (int(sys.argv[2]) if len(sys.argv) > 2 else 0)
digest = hmac.new(key, struct.pack(">Q", step), "sha1").digest()
offset = digest[-1] & 0x0F
code = (struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000
print(f"{code:06d}")
