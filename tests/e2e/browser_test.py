#!/usr/bin/python3
"""The example shop in a real browser, as a visitor uses it.

Headless Chromium is driven over its DevTools protocol on a pipe (no port, no packages beyond
Python's standard library). The script clicks links, types into the forms and presses their
buttons, and checks what the browser shows: the catalogue, the posted search, the cookie set by
a product page and sent back to the home page on a later request (hidden from the page's
scripts, and kept across a restart of the browser), the price script of the order form, the
placed order, and the guestbook signed through its form (post, redirect, get: a reload does not
post again). It saves a screenshot of every page it visits.

    browser_test.py CHROMIUM BASE_URL SCREENSHOT_DIR

Exit status 0 when every check held, 1 when one failed. Every wait has a deadline, and the
browser, started here in a session of its own, is stopped here by its PID.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import struct
import sys
import tempfile
import time

# How long one step (a command, a page load) may take, and the whole visit.
STEP_SECONDS = 10
VISIT_SECONDS = 40
RESTART_SECONDS = 20
VIEWPORT = (1000, 800)


class BrowserError(Exception):
    """The browser did not do what a step needs; the visit cannot go on."""


class DevToolsPipe:
    """One browser over --remote-debugging-pipe: JSON messages ended by a NUL byte, commands
    to the browser on its descriptor 3, answers and events from it on its descriptor 4."""

    def __init__(self, chromium, profile, log_path, visit_deadline):
        self.visit_deadline = visit_deadline
        self.next_id = 0
        self.buffer = b""
        self.events = []
        self.pid = None
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # Move the child's ends above 4 first, so that placing one at 3 or 4 never overwrites
        # the other.
        child_r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD_CLOEXEC, 10)
        child_w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD_CLOEXEC, 10)
        for fd in (to_browser_r, from_browser_w):
            os.close(fd)
        args = [
            chromium,
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--no-default-browser-check",
            # The machine may have no network beyond loopback: no update, sync or
            # background connections, which would fail or wait.
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--hide-scrollbars",
            "--window-size=%d,%d" % VIEWPORT,
            "--user-data-dir=" + os.path.join(profile, "data"),
            "--remote-debugging-pipe",
        ]
        # Chromium does not start as root with its sandbox on; anyone else keeps it.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        # Its home and cache folders are the throwaway profile's: nothing of the user's is
        # read or written.
        env = dict(os.environ)
        env.update(
            HOME=profile,
            XDG_CONFIG_HOME=os.path.join(profile, "config"),
            XDG_CACHE_HOME=os.path.join(profile, "cache"),
        )
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
            (os.POSIX_SPAWN_DUP2, 1, 2),
            (os.POSIX_SPAWN_DUP2, child_r, 3),
            (os.POSIX_SPAWN_DUP2, child_w, 4),
        ]
        try:
            self.pid = os.posix_spawn(chromium, args, env, file_actions=actions, setsid=True)
        finally:
            os.close(child_r)
            os.close(child_w)

    def _deadline(self, seconds):
        return min(time.monotonic() + seconds, self.visit_deadline)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("no message from the browser in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise BrowserError("the browser closed its pipe (see its log)")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, seconds=STEP_SECONDS):
        """Sends a command and returns its result; events read meanwhile are kept."""
        self.next_id += 1
        command = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            command["sessionId"] = session
        data = json.dumps(command).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]
        deadline = self._deadline(seconds)
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise BrowserError("%s: %s" % (method, message["error"].get("message")))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_event(self, method, since, session, seconds=STEP_SECONDS):
        """The first event METHOD of SESSION at or after index SINCE of the events."""
        deadline = self._deadline(seconds)
        index = since
        while True:
            while index < len(self.events):
                event = self.events[index]
                index += 1
                if event["method"] == method and event.get("sessionId") == session:
                    return event
            message = self._read_message(deadline)
            if "method" in message:
                self.events.append(message)

    def close(self):
        """Asks the browser to quit, then ends it and what it started by its PID."""
        if self.pid is None:
            return
        try:
            self.call("Browser.close", seconds=3)
        except (BrowserError, OSError):
            pass
        for fd in (self.to_browser, self.from_browser):
            os.close(fd)
        if not self._reaped_within(5):
            os.kill(self.pid, signal.SIGTERM)
            if not self._reaped_within(3):
                os.killpg(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
        # Its helper processes share the session the browser led; none may outlive the test.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.pid = None

    def _reaped_within(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if os.waitpid(self.pid, os.WNOHANG)[0] == self.pid:
                return True
            time.sleep(0.05)
        return False


class Visit:
    """One tab, its page loads and what it shows, and the checks made on them."""

    def __init__(self, browser, base_url, screenshots):
        self.browser = browser
        self.base_url = base_url.rstrip("/")
        self.screenshots = screenshots
        self.failures = []
        self.shots = []
        target = browser.call("Target.createTarget", {"url": "about:blank"})
        self.session = browser.call(
            "Target.attachToTarget", {"targetId": target["targetId"], "flatten": True}
        )["sessionId"]
        for domain in ("Page", "Network", "Runtime"):
            self.send(domain + ".enable")
        self.send(
            "Emulation.setDeviceMetricsOverride",
            {"width": VIEWPORT[0], "height": VIEWPORT[1], "deviceScaleFactor": 1, "mobile": False},
        )

    def send(self, method, params=None):
        return self.browser.call(method, params, self.session)

    def check(self, what, expected, actual):
        if expected == actual:
            print("ok: " + what)
        else:
            print("FAIL: %s\n  expected: %r\n  actual:   %r" % (what, expected, actual))
            self.failures.append(what)

    def js(self, expression):
        """The value of a JavaScript expression in the page."""
        result = self.send(
            "Runtime.evaluate", {"expression": expression, "returnByValue": True}
        )
        if "exceptionDetails" in result:
            raise BrowserError("script failed: %s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def text(self, selector):
        return self.js(
            "(() => { const e = document.querySelector(%s); return e && e.textContent"
            ".replace(/\\s+/g, ' ').trim(); })()" % json.dumps(selector)
        )

    def table(self):
        """The first table's rows after its heading, each a list of its cells' texts."""
        return self.js(
            "Array.from(document.querySelectorAll('table tr')).slice(1).map(r =>"
            " Array.from(r.cells).map(c => c.textContent.trim()))"
        )

    def click(self, selector):
        """A left click in the middle of the element, as the mouse makes it."""
        point = self.js(
            "(() => { const e = document.querySelector(%s); if (!e) return null;"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return [r.left + r.width / 2, r.top + r.height / 2]; })()" % json.dumps(selector)
        )
        if point is None:
            raise BrowserError("nothing to click: %s on %s" % (selector, self.js("location.href")))
        x, y = point
        self.send("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
        for kind in ("mousePressed", "mouseReleased"):
            self.send(
                "Input.dispatchMouseEvent",
                {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1},
            )

    def type_into(self, selector, text, clear=False):
        """Puts the focus on a field and types TEXT, as a keyboard does (input events fire)."""
        found = self.js(
            "(() => { const e = document.querySelector(%s); if (!e) return false; e.focus();"
            " if (%s) e.value = ''; return true; })()" % (json.dumps(selector), json.dumps(clear))
        )
        if not found:
            raise BrowserError("no field %s" % selector)
        self.send("Input.insertText", {"text": text})

    def load(self, action, path, name):
        """Runs ACTION (a click, a navigation), waits for the page it loads, checks that it is
        PATH, answered 200, and saves its screenshot as NAME.png. Returns what the browser sent
        for it: the method, the form data posted and the Cookie header, and the chain of
        requests that led to the page: (method, path, status, Location) of each, the
        redirects first."""
        since = len(self.browser.events)
        action()
        self.browser.wait_event("Page.loadEventFired", since, self.session)
        # The page's own request: the document request whose URL the tab now shows. A redirect
        # keeps the request's id: every hop is a requestWillBeSent of that id, the response
        # that sent the browser on in the next one's redirectResponse.
        url = self.js("location.href")
        self.check(name + ": the page", self.base_url + path, url)
        events = self.browser.events[since:]
        request_id = None
        for event in events:
            params = event["params"]
            if (event["method"] == "Network.requestWillBeSent" and params.get("type") == "Document"
                    and params["request"]["url"] == url):
                request_id = params["requestId"]
        if request_id is None:
            raise BrowserError("no document request for " + url)
        sent = {"chain": []}
        status = None
        for event in events:
            params = event["params"]
            if params.get("requestId") != request_id:
                continue
            if event["method"] == "Network.requestWillBeSent":
                if sent["chain"] and "redirectResponse" in params:
                    answer = params["redirectResponse"]
                    location = {k.lower(): v for k, v in answer["headers"].items()}.get("location")
                    sent["chain"][-1][2:] = [answer["status"], location]
                request = params["request"]
                if not sent["chain"]:
                    sent["method"] = request["method"]
                    sent["form"] = request.get("postData")
                sent["chain"].append([request["method"], self.path_of(request["url"]), None,
                                      None])
            if event["method"] == "Network.responseReceived":
                status = params["response"]["status"]
                sent["chain"][-1][2] = status
            if event["method"] == "Network.requestWillBeSentExtraInfo":
                headers = {k.lower(): v for k, v in params["headers"].items()}
                sent["cookie"] = headers.get("cookie")
        self.check(name + ": status", 200, status)
        self.screenshot(name)
        sent["chain"] = [tuple(hop) for hop in sent["chain"]]
        return sent

    def path_of(self, url):
        return url[len(self.base_url):] if url.startswith(self.base_url + "/") else url

    def history(self):
        """The tab's session history: the path of every entry, and the current one's index."""
        history = self.send("Page.getNavigationHistory")
        return [self.path_of(e["url"]) for e in history["entries"]], history["currentIndex"]

    def script_errors(self):
        """Every uncaught exception of a page's scripts so far, with the page's address."""
        errors = []
        for event in self.browser.events:
            if event["method"] == "Runtime.exceptionThrown":
                details = event["params"]["exceptionDetails"]
                errors.append("%s: %s" % (details.get("url"), details.get("exception", {}).get(
                    "description", details.get("text"))))
        return errors

    def go(self, path, name):
        return self.load(lambda: self.send("Page.navigate", {"url": self.base_url + path}),
                         path, name)

    def screenshot(self, name):
        """The whole page, not only the window, as a PNG file."""
        size = self.send("Page.getLayoutMetrics")["cssContentSize"]
        clip = {"x": 0, "y": 0, "width": max(size["width"], VIEWPORT[0]),
                "height": max(size["height"], 1), "scale": 1}
        data = base64.b64decode(self.send(
            "Page.captureScreenshot",
            {"format": "png", "clip": clip, "captureBeyondViewport": True})["data"])
        path = os.path.join(self.screenshots, name + ".png")
        with open(path, "wb") as out:
            out.write(data)
        width, height = struct.unpack(">II", data[16:24]) if data[:8] == b"\x89PNG\r\n\x1a\n" \
            else (0, 0)
        print("   screenshot %s (%dx%d, %d bytes)" % (path, width, height, len(data)))
        self.check(name + ": the screenshot is a picture", True, width > 0 and height > 0)
        self.shots.append(path)


def visit_shop(visit):
    """Home, catalogue, search, a product (which sets the cookie), home again (which reads it),
    then an order."""
    sent = visit.go("/", "01-home")
    visit.check("home: no cookie yet", None, sent.get("cookie"))
    visit.check("home: a first visit", "Open any product: this page will remember the last one"
                " you looked at.", visit.text("p.note"))

    visit.load(lambda: visit.click('nav a[href="products.html"]'), "/products.html",
               "02-products")
    rows = visit.table()
    visit.check("catalogue: a row per product", 8, len(rows))
    visit.check("catalogue: escaped name, price format, the choose",
                ["Pen & Ink Set", "Pens", "€ 45.75", "Only a few left"],
                next((r for r in rows if r[0] == "Pen & Ink Set"), None))
    visit.check("catalogue: sold out", ["Sold out"], [r[3] for r in rows if r[3] == "Sold out"])
    visit.check("catalogue: the total", "8 products; the stock is worth € 2224.95 in all.",
                visit.text("main > p"))

    visit.load(lambda: visit.click('nav a[href="search.html"]'), "/search.html", "03-search")
    visit.check("search: the categories from the database",
                ["any", "Desk", "Notebooks", "Paper", "Pens"],
                visit.js("Array.from(document.querySelectorAll('select option'), o => o.text)"))
    visit.type_into('input[name="q"]', "pen")
    visit.click('input[name="stock"][value="instock"]')
    visit.screenshot("03-search-filled")
    sent = visit.load(lambda: visit.click("form button"), "/results.html", "04-results")
    visit.check("search: posted", ("POST", "q=pen&category=&stock=instock"),
                (sent.get("method"), sent.get("form")))
    visit.check("search: what it found", "Products whose name contains “pen”:",
                visit.text("main > p"))
    visit.check("search: only what is in stock", ["Fountain pen", "Pen & Ink Set"],
                [r[0] for r in visit.table()])

    # The product page sends the cookie with its response; the home page, a later request,
    # must get it back from the browser and show the product it names.
    visit.load(lambda: visit.click('a[href="product.html?id=4"]'), "/product.html?id=4",
               "05-product")
    visit.check("product: its name", "Pen & Ink Set", visit.text("h1"))
    cookies = visit.send("Network.getCookies")["cookies"]
    visit.check("product: the cookie the browser keeps", [("last_product", "4", "/")],
                [(c["name"], c["value"], c["path"]) for c in cookies])
    visit.check("product: kept for 30 days, for this site's requests, hidden from scripts",
                [(False, True, "Lax", True)],
                [(c["session"], c["httpOnly"], c.get("sameSite"),
                  abs(c["expires"] - (time.time() + 2592000)) < 3600) for c in cookies])
    # A cookie the page's script sets, which a script can see and which lasts only as long as
    # the browser runs: beside it, the server's cookie stays out of document.cookie.
    visit.js("document.cookie = 'probe=1; path=/'")
    visit.check("product: document.cookie has the script's cookie only", "probe=1",
                visit.js("document.cookie"))
    sent = visit.load(lambda: visit.click("a.brand"), "/index.html", "06-home-again")
    visit.check("home again: the cookie sent back", ["last_product=4", "probe=1"],
                sorted((sent.get("cookie") or "").split("; ")))
    visit.check("home again: the server read it",
                "Welcome back. You last looked at Pen & Ink Set.", visit.text("p.note"))

    visit.load(lambda: visit.click('a[href="order.html?id=4"]'), "/order.html?id=4", "07-order")
    visit.check("order: the product", "Order: Pen & Ink Set", visit.text("h1"))
    visit.check("order: the page's script got the price", "€ 45.75", visit.text("#total"))
    visit.type_into("#quantity", "2", clear=True)
    visit.check("order: the total follows the quantity", "€ 91.50", visit.text("#total"))
    visit.type_into('input[name="customer"]', "Jörg & Co <Ltd>")
    visit.type_into('input[name="email"]', "joerg@example.test")
    visit.screenshot("07-order-filled")
    sent = visit.load(lambda: visit.click("form button"), "/order_placed.html",
                      "08-order-placed")
    visit.check("order: posted", ("POST", "product=4&quantity=2&customer=J%C3%B6rg+%26+Co+%3CLtd"
                                  "%3E&email=joerg%40example.test"),
                (sent.get("method"), sent.get("form")))
    visit.check("order: the thanks", "Thank you, Jörg & Co <Ltd>", visit.text("h1"))
    visit.check("order: the order", "Your order number is 1: 2 × Pen & Ink Set, total € 91.50.",
                visit.text("main > p"))
    visit.check("no page's script failed", [], visit.script_errors())


def visit_guestbook(visit):
    """The guestbook signed through its form: the page that stores the entry answers with a
    redirect, so the browser ends on the list, asked for with GET, with the entry once; a
    reload asks for the list again and posts nothing (the test script counts the rows and
    the requests the server saw)."""
    visit.load(lambda: visit.click('a.brand'), "/index.html", "09-home")
    visit.load(lambda: visit.click('main a[href="guestbook.html"]'), "/guestbook.html",
               "10-guestbook")
    visit.check("guestbook: nobody yet", ([], "Nobody has signed yet: be the first."),
                (guestbook_entries(visit), visit.text("p.count")))
    visit.type_into('input[name="name"]', "Zoë & <Max>")
    visit.type_into('textarea[name="message"]', "Lovely ink, 100% recommended!")
    visit.screenshot("10-guestbook-filled")
    before, _ = visit.history()

    sent = visit.load(lambda: visit.click("form button"), "/guestbook.html",
                      "11-guestbook-signed")
    visit.check("sign: posted, then 303 to the list, which came by GET",
                [("POST", "/guestbook_sign.html", 303, "guestbook.html"),
                 ("GET", "/guestbook.html", 200, None)], sent["chain"])
    visit.check("sign: the form as typed",
                "name=Zo%C3%AB+%26+%3CMax%3E&message=Lovely+ink%2C+100%25+recommended%21",
                sent.get("form"))
    signed = ([["Lovely ink, 100% recommended!", "Zoë & <Max>"]], "One entry.")
    visit.check("sign: the entry on the list, once", signed,
                (guestbook_entries(visit), visit.text("p.count")))
    # The signing page is no entry of the history: back goes to the list before the entry.
    after, current = visit.history()
    visit.check("sign: the history gained the list, not the signing page",
                (before + ["/guestbook.html"], len(before)), (after, current))

    sent = visit.load(lambda: visit.send("Page.reload"), "/guestbook.html",
                      "12-guestbook-reloaded")
    visit.check("reload: the list asked for again by GET, nothing posted",
                [("GET", "/guestbook.html", 200, None)], sent["chain"])
    visit.check("reload: still the one entry", signed,
                (guestbook_entries(visit), visit.text("p.count")))
    visit.check("reload: the history unchanged", (after, current), visit.history())


def guestbook_entries(visit):
    """The guestbook's entries as shown, newest first: each its message and its signer (the
    time it was signed left off)."""
    return visit.js(
        "Array.from(document.querySelectorAll('article.entry'), e =>"
        " [e.querySelector('.message').textContent.trim(),"
        " e.querySelector('.by').textContent.trim().replace(/, [0-9: -]+ UTC$/, '')])"
    )


def visit_after_restart(visit):
    """The home page in a browser started again on the same profile: the cookie with a lifetime
    is still there, the script's cookie of the session is gone."""
    sent = visit.go("/", "13-home-after-restart")
    visit.check("after a restart: only the lasting cookie is sent", "last_product=4",
                sent.get("cookie"))
    visit.check("after a restart: the server read it",
                "Welcome back. You last looked at Pen & Ink Set.", visit.text("p.note"))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: browser_test.py CHROMIUM BASE_URL SCREENSHOT_DIR")
    chromium, base_url, screenshots = sys.argv[1:]
    os.makedirs(screenshots, exist_ok=True)
    for old in os.listdir(screenshots):
        if old.endswith(".png"):
            os.remove(os.path.join(screenshots, old))
    # A test runner's timeout ends us with SIGTERM: the browser is still stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    profile = tempfile.mkdtemp(prefix="tabloom-browser.")
    log_path = os.path.join(screenshots, "chromium.log")
    browser = None
    failures = []
    try:
        browser = DevToolsPipe(chromium, profile, log_path, time.monotonic() + VISIT_SECONDS)
        print("browser: " + browser.call("Browser.getVersion")["product"])
        visit = Visit(browser, base_url, screenshots)
        visit_shop(visit)
        visit_guestbook(visit)
        failures += visit.failures
        # Closed as a user closes it, so that it writes what it keeps; then started again.
        browser.close()
        browser = DevToolsPipe(chromium, profile, log_path, time.monotonic() + RESTART_SECONDS)
        visit = Visit(browser, base_url, screenshots)
        visit_after_restart(visit)
        failures += visit.failures
    except BrowserError as error:
        print("FAIL: %s" % error)
        if os.path.exists(log_path):
            with open(log_path, errors="replace") as log:
                print("--- browser log (its end)\n" + log.read()[-4000:])
        return 1
    finally:
        if browser is not None:
            browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("every page as expected; screenshots in " + screenshots)
    return 0


if __name__ == "__main__":
    sys.exit(main())
