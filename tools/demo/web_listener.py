#!/usr/bin/env python3
"""A phone's browser, for the demo: opens the relay's page in headless
Chromium at phone size, types a listener name, taps Listen and records what
the page actually renders (its capture hook, after the player) for a while.

usage: web_listener.py --url URL --seconds N --out DIR [--name NAME] [--screenshot FILE]
Writes DIR/web-rendered.f32 (interleaved float32, little-endian) and
DIR/web.json (the page's own figures when it stopped).
"""
import argparse
import base64
import json
import sys
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

CHROMIUM_ARGS = ["--headless=new", "--no-sandbox", "--autoplay-policy=no-user-gesture-required",
                 "--window-size=390,844", "--hide-scrollbars"]


def open_page(url):
    options = webdriver.ChromeOptions()
    for argument in CHROMIUM_ARGS:
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(20)
    # A phone's viewport and pixel density.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
    driver.get(url)
    return driver


def listen(driver, name):
    field = driver.find_element(By.ID, "name")
    field.clear()
    field.send_keys(name)
    driver.find_element(By.ID, "listen").click()


def captured(driver):
    frames = driver.execute_script("return window.reruduz.captureFrames()")
    parts = []
    for start in range(0, frames, 65536):
        text = driver.execute_script("return window.reruduz.captureChunk(arguments[0], arguments[1])", start,
                                     min(65536, frames - start))
        parts.append(base64.b64decode(text))
    return b"".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--name", default="demo phone")
    parser.add_argument("--screenshot")
    args = parser.parse_args()

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    separator = "&" if "?" in args.url else "?"
    driver = open_page(args.url + separator + "capture=1")
    try:
        listen(driver, args.name)
        time.sleep(args.seconds)
        stats = driver.execute_script("return window.reruduz.stats()")
        rendered = captured(driver)
        if args.screenshot:
            driver.save_screenshot(args.screenshot)
    finally:
        driver.quit()

    (out / "web-rendered.f32").write_bytes(rendered)
    (out / "web.json").write_text(json.dumps(stats, indent=2))
    print(f"web listener: {len(rendered) // 8} frames rendered by the {stats['player']} player")
    return 0


if __name__ == "__main__":
    sys.exit(main())
