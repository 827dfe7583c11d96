#!/usr/bin/python3
"""A SOAP 1.1 service on loopback for the tests of the SOAP client and check.

It serves three things on one port:

  /doc      a document/literal service made with spyne (WSDL at /doc?wsdl):
            add(a:int, b:int), echo(s:string), empty() returning nothing,
            reject(s:string) raising a Client.InvalidInput fault, crash()
            raising a server fault, sleep(seconds:double) answering late,
            and typed(...) taking one argument of each checked schema type.
  /rpc      an rpc/literal service from a hand-written WSDL (at /rpc?wsdl),
            since spyne describes document style only: add(a:int, b:int)
            and echo(s:string). It checks the envelope strictly and answers
            a Client fault for anything it would not accept.
  /canned/NAME
            answers the test wrote beforehand, when --canned DIR is given:
            a GET answers from DIR/NAME.get, a POST from DIR/NAME.post, each
            a JSON object {"status", "content_type", "body", "delay"}; the
            text "@BASE@" in a body becomes this service's base address,
            and the body goes out in the content type's charset (UTF-8
            when it names none).
            A POST also records itself in DIR/NAME.request as JSON
            {"headers": {...}, "body": "..."}. A missing file answers 404.

With --canned DIR, every POST to /doc also appends its operation (the
SOAPAction, unquoted) and a line end to DIR/doc.calls before it is answered,
so that a test can count the calls that reached the service.

Usage: soap_service.py [--tls CERT KEY] [--canned DIR] [--listen ADDR PORT]
Binds ADDR:PORT (127.0.0.1 port 0 unless told) and prints "ready PORT" once
it accepts requests.
"""

import argparse
import ctypes
import json
import logging
import os
import re
import signal
import socketserver
import ssl
import sys
import time
import xml.etree.ElementTree as ET
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

from spyne import (Application, Boolean, Date, DateTime, Decimal, Double,
                   Fault, Float, Integer16, Integer32, Long, ServiceBase,
                   Unicode, rpc)
from spyne.protocol.soap import Soap11
from spyne.server.wsgi import WsgiApplication

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
RPC_NS = "urn:corvane:rpc"


class TestService(ServiceBase):
    @rpc(Integer32, Integer32, _returns=Integer32)
    def add(ctx, a, b):
        return a + b

    @rpc(Unicode, _returns=Unicode)
    def echo(ctx, s):
        return s

    @rpc()
    def empty(ctx):
        pass

    @rpc(Unicode)
    def reject(ctx, s):
        raise Fault(faultcode="Client.InvalidInput",
                    faultstring="value refused: %s" % s)

    @rpc()
    def crash(ctx):
        raise RuntimeError("the service broke")

    @rpc(Double)
    def sleep(ctx, seconds):
        time.sleep(seconds)

    @rpc(Integer32, Long, Integer16, Decimal, Float, Double, Boolean, Date,
         DateTime)
    def typed(ctx, i, l, s, dec, f, d, b, day, moment):
        pass


RPC_WSDL = """<?xml version="1.0" encoding="utf-8"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="urn:corvane:rpc" targetNamespace="urn:corvane:rpc"
    name="Calc">
  <message name="addRequest">
    <part name="a" type="xsd:int"/>
    <part name="b" type="xsd:int"/>
  </message>
  <message name="addResponse"><part name="sum" type="xsd:int"/></message>
  <message name="echoRequest"><part name="s" type="xsd:string"/></message>
  <message name="echoResponse"><part name="s" type="xsd:string"/></message>
  <portType name="CalcPortType">
    <operation name="add">
      <input message="tns:addRequest"/><output message="tns:addResponse"/>
    </operation>
    <operation name="echo">
      <input message="tns:echoRequest"/><output message="tns:echoResponse"/>
    </operation>
  </portType>
  <binding name="CalcBinding" type="tns:CalcPortType">
    <soap:binding style="rpc" transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="add">
      <soap:operation soapAction="urn:corvane:rpc#add"/>
      <input><soap:body use="literal" namespace="urn:corvane:rpc"/></input>
      <output><soap:body use="literal" namespace="urn:corvane:rpc"/></output>
    </operation>
    <operation name="echo">
      <soap:operation soapAction="urn:corvane:rpc#echo"/>
      <input><soap:body use="literal" namespace="urn:corvane:rpc"/></input>
      <output><soap:body use="literal" namespace="urn:corvane:rpc"/></output>
    </operation>
  </binding>
  <service name="Calc">
    <port name="CalcPort" binding="tns:CalcBinding">
      <soap:address location="@BASE@/rpc"/>
    </port>
  </service>
</definitions>
"""

RPC_PARTS = {"add": ["a", "b"], "echo": ["s"]}


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;")


def envelope(body_xml):
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<e:Envelope xmlns:e="%s"><e:Body>%s</e:Body></e:Envelope>'
            % (ENV, body_xml)).encode("utf-8")


def client_fault(text):
    return ("500 Internal Server Error",
            envelope("<e:Fault><faultcode>e:Client</faultcode>"
                     "<faultstring>%s</faultstring></e:Fault>" % escape(text)))


def rpc_answer(environ):
    """Answers one rpc/literal request: (status, body bytes)."""
    length = int(environ.get("CONTENT_LENGTH") or 0)
    raw = environ["wsgi.input"].read(length)
    if not environ.get("CONTENT_TYPE", "").startswith("text/xml"):
        return client_fault("not text/xml")
    try:
        root = ET.fromstring(raw)
    except ET.ParseError as e:
        return client_fault("bad XML: %s" % e)
    body = root.find("{%s}Body" % ENV)
    if root.tag != "{%s}Envelope" % ENV or body is None or len(body) != 1:
        return client_fault("not an envelope")
    call = body[0]
    name = call.tag.replace("{%s}" % RPC_NS, "", 1)
    if call.tag != "{%s}%s" % (RPC_NS, name) or name not in RPC_PARTS:
        return client_fault("bad call " + call.tag)
    action = environ.get("HTTP_SOAPACTION", "")
    if action != '"%s#%s"' % (RPC_NS, name):
        return client_fault("bad action " + action)
    names = [child.tag for child in call]
    if names != RPC_PARTS[name][:len(names)]:
        return client_fault("bad parts %s" % names)
    values = [child.text or "" for child in call]
    if name == "add":
        try:
            out = "<sum>%d</sum>" % (int(values[0]) + int(values[1]))
        except (ValueError, IndexError) as e:
            return client_fault(str(e))
    else:
        out = "<s>%s</s>" % escape(values[0] if values else "")
    return "200 OK", envelope('<r:%sResponse xmlns:r="%s">%s</r:%sResponse>'
                              % (name, RPC_NS, out, name))


class Dispatcher:
    def __init__(self, canned_dir, scheme):
        app = Application([TestService], tns="urn:corvane:test",
                          in_protocol=Soap11(validator="lxml"),
                          out_protocol=Soap11())
        self.doc = WsgiApplication(app)
        self.canned_dir = canned_dir
        self.scheme = scheme

    def __call__(self, environ, start_response):
        # wsgiref can't tell that the socket speaks TLS; spyne builds the
        # address in its WSDL from this.
        environ["wsgi.url_scheme"] = self.scheme
        path = environ.get("PATH_INFO", "")
        base = "%s://%s" % (self.scheme, environ["HTTP_HOST"])
        method = environ["REQUEST_METHOD"]
        if path.startswith("/doc"):
            if method == "POST" and self.canned_dir:
                self.record_call(environ.get("HTTP_SOAPACTION", ""))
            return self.doc(environ, start_response)
        if path == "/rpc" and method == "GET":
            start_response("200 OK", [("Content-Type", "text/xml")])
            return [RPC_WSDL.replace("@BASE@", base).encode("utf-8")]
        if path == "/rpc" and method == "POST":
            status, body = rpc_answer(environ)
            start_response(status,
                           [("Content-Type", "text/xml; charset=utf-8")])
            return [body]
        if path.startswith("/canned/") and self.canned_dir:
            return self.canned(path[len("/canned/"):], method, base, environ,
                               start_response)
        start_response("404 Not Found", [("Content-Type", "text/plain")])
        return [b"no such page\n"]

    def record_call(self, action):
        # One write of a whole line to a file opened for appending, so that
        # lines of concurrent requests never mix.
        line = (action.strip('"') + "\n").encode("utf-8")
        fd = os.open(os.path.join(self.canned_dir, "doc.calls"),
                     os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)

    def canned(self, name, method, base, environ, start_response):
        stem = os.path.join(self.canned_dir, os.path.basename(name))
        if method == "POST":
            length = int(environ.get("CONTENT_LENGTH") or 0)
            body = environ["wsgi.input"].read(length).decode("utf-8")
            headers = {k[5:].replace("_", "-").lower(): v
                       for k, v in environ.items() if k.startswith("HTTP_")}
            headers["content-type"] = environ.get("CONTENT_TYPE", "")
            with open(stem + ".request", "w") as f:
                json.dump({"headers": headers, "body": body}, f)
        try:
            with open(stem + "." + method.lower()) as f:
                answer = json.load(f)
        except FileNotFoundError:
            start_response("404 Not Found", [("Content-Type", "text/plain")])
            return [b"nothing canned\n"]
        time.sleep(answer.get("delay", 0))
        content_type = answer.get("content_type", "text/xml")
        charset = re.search(r"charset=([^;\s]+)", content_type)
        start_response("%d Canned" % answer.get("status", 200),
                       [("Content-Type", content_type)])
        body = answer.get("body", "").replace("@BASE@", base)
        return [body.encode(charset.group(1) if charset else "utf-8")]


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


class ThreadingServer(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--canned")
    parser.add_argument("--listen", nargs=2, metavar=("ADDR", "PORT"),
                        default=("127.0.0.1", "0"))
    args = parser.parse_args()
    # End with the test that started us, even when it is killed before it
    # can end us itself.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    if os.getppid() == 1:
        return 1
    # Nobody drains our error stream while the tests run: a traceback per
    # fault would fill the pipe and stall the service.
    logging.disable(logging.CRITICAL)

    server = ThreadingServer((args.listen[0], int(args.listen[1])),
                             QuietHandler)
    server.set_app(Dispatcher(args.canned, "https" if args.tls else "http"))
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
