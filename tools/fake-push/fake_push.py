#!/usr/bin/python3
"""A stand-in push service for tests: HTTP/2 over TLS on 127.0.0.1, a port
chosen by the system. It makes a throw-away certificate for the push
service's host names, writes it to --cert-out (the test trusts only that),
and prints one line when it listens:

  READY <port>

Every request is checked the way the real service would look at it: path
"/3/device/<token>", "apns-topic", "apns-push-type" alert, "apns-priority"
10, and a bearer provider token whose header is ES256 with --kid, whose
claims carry --team as "iss" and a whole-second "iat", and whose raw
64-byte signature verifies with the public key in --public-key. A request
with a bad provider token is answered 403 InvalidProviderToken.

Commands on stdin, each answered "OK":

  ANSWER <token> <answer>   how to answer that device token from now on:
                            "<status> [reason]", "expired-once" (403
                            ExpiredProviderToken once, then 200) or "hang"
                            (never answer). Tokens not named get 200.
  REQUESTS                  prints "REQUEST <json>" for each request since
                            the last REQUESTS, then "END" (instead of OK).

It ends when its stdin closes.
"""
import argparse
import asyncio
import base64
import datetime
import json
import os
import ssl
import sys

import h2.config
import h2.connection
import h2.events
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.x509.oid import NameOID

HOSTS = ["api.push.apple.com", "api.sandbox.push.apple.com"]


def say(line):
    print(line, flush=True)


def make_certificate(cert_out):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake push service")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(h) for h in HOSTS]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    key_path = cert_out + ".key"
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_out, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_out, key_path


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Service:
    def __init__(self, args):
        with open(args.public_key, "rb") as f:
            self.public_key = serialization.load_pem_public_key(f.read())
        self.kid = args.kid
        self.team = args.team
        self.answers = {}
        self.expired_sent = set()
        self.requests = []

    def check_jwt(self, authorization, record):
        """Problems with the provider token; empty when it is good."""
        if not authorization.startswith("bearer "):
            return ["authorization is not a bearer token"]
        token = authorization[len("bearer "):]
        parts = token.split(".")
        if len(parts) != 3 or "=" in token:
            return ["token is not three unpadded base64url parts"]
        try:
            header_text = unb64url(parts[0]).decode()
            claims_text = unb64url(parts[1]).decode()
            signature = unb64url(parts[2])
        except Exception as e:  # noqa: BLE001 - any decoding fault is a bad token
            return ["token does not decode: %s" % e]
        record["jwtHeader"] = header_text
        record["jwtClaims"] = claims_text
        record["signatureBytes"] = len(signature)
        problems = []
        header = json.loads(header_text)
        claims = json.loads(claims_text)
        if header.get("alg") != "ES256" or header.get("kid") != self.kid:
            problems.append("token header is not ES256 with the key id")
        if claims.get("iss") != self.team or not isinstance(claims.get("iat"), int):
            problems.append("token claims lack the team or a whole-second iat")
        if len(signature) != 64:
            problems.append("signature is %d bytes, not 64" % len(signature))
        else:
            r = int.from_bytes(signature[:32], "big")
            s = int.from_bytes(signature[32:], "big")
            try:
                self.public_key.verify(encode_dss_signature(r, s),
                                       (parts[0] + "." + parts[1]).encode(),
                                       ec.ECDSA(hashes.SHA256()))
            except InvalidSignature:
                problems.append("signature does not verify")
        return problems

    def answer(self, headers, body):
        """(status, body bytes) for a finished request, or None to hang."""
        path = headers.get(":path", "")
        token = path[len("/3/device/"):] if path.startswith("/3/device/") else None
        record = {"method": headers.get(":method"), "authority": headers.get(":authority"),
                  "path": path, "token": token,
                  "headers": [[k, v] for k, v in headers.items() if not k.startswith(":")],
                  "body": body.decode("utf-8", "replace"), "problems": []}
        self.requests.append(record)
        problems = record["problems"]
        if headers.get(":method") != "POST" or token is None:
            problems.append("not a POST to /3/device/<token>")
        for name, want in (("apns-push-type", "alert"), ("apns-priority", "10")):
            if headers.get(name) != want:
                problems.append("%s is not %s" % (name, want))
        if not headers.get("apns-topic"):
            problems.append("no apns-topic")
        jwt_problems = self.check_jwt(headers.get("authorization", ""), record)
        problems.extend(jwt_problems)
        if jwt_problems:
            return self.reply(record, 403, "InvalidProviderToken")
        if problems:
            return self.reply(record, 400, "BadRequest")
        plan = self.answers.get(token, "200")
        if plan == "hang":
            record["answer"] = "hang"
            return None
        if plan == "expired-once":
            if token in self.expired_sent:
                return self.reply(record, 200, None)
            self.expired_sent.add(token)
            return self.reply(record, 403, "ExpiredProviderToken")
        status, _, reason = plan.partition(" ")
        return self.reply(record, int(status), reason or None)

    @staticmethod
    def reply(record, status, reason):
        record["answer"] = status
        return status, (json.dumps({"reason": reason}).encode() if reason else b"")

    def command(self, line):
        words = line.split(" ", 2)
        if words[0] == "ANSWER" and len(words) == 3:
            self.answers[words[1]] = words[2]
            say("OK")
        elif words[0] == "REQUESTS":
            for r in self.requests:
                say("REQUEST " + json.dumps(r))
            self.requests = []
            say("END")
        else:
            say("ERROR unknown command")


class Connection(asyncio.Protocol):
    def __init__(self, service):
        self.service = service
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.streams = {}
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        self.conn.initiate_connection()
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.transport.write(data)

    def data_received(self, data):
        try:
            events = self.conn.receive_data(data)
        except Exception:  # noqa: BLE001 - a broken peer just loses its connection
            self.transport.close()
            return
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                self.streams[event.stream_id] = (dict(event.headers), bytearray())
            elif isinstance(event, h2.events.DataReceived):
                if event.stream_id in self.streams:
                    self.streams[event.stream_id][1].extend(event.data)
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.respond(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.streams.pop(event.stream_id, None)
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.transport.close()
        self.flush()

    def respond(self, stream_id):
        headers, body = self.streams.pop(stream_id, ({}, b""))
        result = self.service.answer(headers, bytes(body))
        if result is None:
            return  # Hangs: the client's time limit ends it.
        status, payload = result
        response = [(":status", str(status)), ("apns-id", "00000000-0000-0000-0000-000000000000")]
        if payload:
            response += [("content-type", "application/json"), ("content-length", str(len(payload)))]
        self.conn.send_headers(stream_id, response, end_stream=not payload)
        if payload:
            self.conn.send_data(stream_id, payload, end_stream=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-out", required=True)
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--kid", required=True)
    parser.add_argument("--team", required=True)
    args = parser.parse_args()
    service = Service(args)
    cert, key = make_certificate(args.cert_out)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2"])
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Connection(service), "127.0.0.1", 0, ssl=context)
    ended = loop.create_future()
    pending = bytearray()

    def read_stdin():
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            loop.remove_reader(sys.stdin.fileno())
            if not ended.done():
                ended.set_result(None)
            return
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            service.command(line.decode().strip())

    loop.add_reader(sys.stdin.fileno(), read_stdin)
    say("READY %d" % server.sockets[0].getsockname()[1])
    await ended  # The test closed our stdin, or went away.
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
