"""Loopback fakes of a home gateway, written from RFC 6886 (NAT-PMP) and the UPnP
WANIPConnection:1 service description. Both listen on 127.0.0.1 at a free port, record every
request, check every byte or SOAP argument of it, and report only loopback addresses
(127.77.0.1, 127.78.0.1), so that no router dials outside loopback."""

import http.server
import socket
import struct
import threading
import time
import xml.etree.ElementTree as ET

NAT_PMP_ADDRESS = "127.77.0.1"
UPNP_ADDRESS = "127.78.0.1"


class FakeNatPmp:
    """mode: "answer", "silent" or "refuse" (result code 2, not authorized)."""

    def __init__(self, mode="answer", address=NAT_PMP_ADDRESS, granted_port=None, granted_lifetime=None):
        self.mode = mode
        self.address = address
        self.granted_port = granted_port
        self.granted_lifetime = granted_lifetime
        self.requests = []  # (monotonic time, opcode, internal, suggested, lifetime)
        self.faults = []  # requests that break RFC 6886
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.started = time.monotonic()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                data, peer = self.socket.recvfrom(2048)
            except OSError:
                return
            answer = self._handle(data)
            if answer is not None:
                self.socket.sendto(answer, peer)

    def _handle(self, data):
        epoch = int(time.monotonic() - self.started)
        if len(data) < 2 or data[0] != 0:
            with self.lock:
                self.faults.append(("version", data))
            return None
        opcode = data[1]
        if opcode == 0:
            if len(data) != 2:
                with self.lock:
                    self.faults.append(("length", data))
            record = (time.monotonic(), 0, None, None, None)
        elif opcode in (1, 2):
            if len(data) != 12:
                with self.lock:
                    self.faults.append(("length", data))
                return None
            reserved, internal, suggested, lifetime = struct.unpack(">HHHI", data[2:12])
            if reserved != 0:
                with self.lock:
                    self.faults.append(("reserved", data))
            record = (time.monotonic(), opcode, internal, suggested, lifetime)
        else:
            with self.lock:
                self.faults.append(("opcode", data))
            return struct.pack(">BBHI", 0, 128 + opcode, 5, epoch)  # 5: unsupported opcode
        with self.lock:
            self.requests.append(record)
            mode = self.mode
        if mode == "silent":
            return None
        if mode == "refuse":
            return struct.pack(">BBHI", 0, 128 + opcode, 2, epoch)
        if opcode == 0:
            return struct.pack(">BBHI", 0, 128, 0, epoch) + socket.inet_aton(self.address)
        _, _, internal, suggested, lifetime = record
        port = self.granted_port if self.granted_port is not None else suggested
        granted = self.granted_lifetime if self.granted_lifetime is not None else lifetime
        return struct.pack(">BBHIHHI", 0, 128 + opcode, 0, epoch, internal, port, granted)

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.socket.close()


SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
CONTROL = "/ctl/IPConn"

ROOT_DESCRIPTION = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake gateway</friendlyName>
<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:00000000-0000-0000-0000-000000000002</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:00000000-0000-0000-0000-000000000003</UDN>
<serviceList><service>
<serviceType>{SERVICE}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>{CONTROL}</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""

# The in-arguments of the three actions, in the order the service description lists them.
ARGUMENTS = {
    "AddPortMapping": ["NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
                       "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"],
    "DeletePortMapping": ["NewRemoteHost", "NewExternalPort", "NewProtocol"],
    "GetExternalIPAddress": [],
}


def _soap(action, body=""):
    return (f'<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action}Response xmlns:u="{SERVICE}">{body}</u:{action}Response></s:Body></s:Envelope>\r\n')


def _fault(code, text):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
            f'<errorCode>{code}</errorCode><errorDescription>{text}</errorDescription></UPnPError>'
            '</detail></s:Fault></s:Body></s:Envelope>\r\n')


class FakeIgd:
    """mode: "answer", "refuse" (error 501 to every action), "silent" (reads, never answers) or
    "trickle" (starts an answer and adds a header line every second for 40 s, so that no read
    time-out of the client ends the wait)."""

    def __init__(self, mode="answer", address=UPNP_ADDRESS):
        self.mode = mode
        self.address = address
        self.actions = []  # (action, {argument: value})
        self.faults = []
        self.lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path != "/rootDesc.xml":
                    self.send_error(404)
                    return
                self._reply(200, ROOT_DESCRIPTION, "text/xml")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                header = self.headers.get("SOAPAction", "").strip('"')
                action = header.rsplit("#", 1)[-1]
                if self.path != CONTROL or not header.startswith(SERVICE + "#") or action not in ARGUMENTS:
                    with fake.lock:
                        fake.faults.append(("action", self.path, header))
                    self._reply(500, _fault(401, "Invalid Action"), "text/xml")
                    return
                arguments = fake._arguments(action, body)
                with fake.lock:
                    fake.actions.append((action, arguments))
                    mode = fake.mode
                if mode == "silent":
                    time.sleep(30)
                    return
                if mode == "trickle":
                    try:
                        self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                        for _ in range(40):
                            time.sleep(1)
                            self.wfile.write(b"X-Wait: 1\r\n")
                    except OSError:
                        pass
                    return
                if mode == "refuse":
                    self._reply(500, _fault(501, "Action Failed"), "text/xml")
                    return
                extra = f"<NewExternalIPAddress>{fake.address}</NewExternalIPAddress>" \
                    if action == "GetExternalIPAddress" else ""
                self._reply(200, _soap(action, extra), 'text/xml; charset="utf-8"')

            def _reply(self, status, text, content_type):
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/rootDesc.xml"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _arguments(self, action, body):
        """The action's arguments by name; a missing, extra or misordered one is a fault."""
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            self.faults.append(("xml", body))
            return {}
        calls = [e for e in root.iter() if e.tag.endswith("}" + action) or e.tag == action]
        if len(calls) != 1 or not calls[0].tag.startswith("{" + SERVICE + "}"):
            self.faults.append(("namespace", body))
            return {}
        names = [child.tag.split("}")[-1] for child in calls[0]]
        if names != ARGUMENTS[action]:
            self.faults.append(("arguments", names))
        return {child.tag.split("}")[-1]: (child.text or "") for child in calls[0]}

    def seen(self):
        with self.lock:
            return list(self.actions)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
