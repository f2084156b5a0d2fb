// SPDX-License-Identifier: MIT
// Opens pages in Debian's Chromium at each width given, and reports, for
// each page and width, what axe-core finds (its violations, each rule with
// the number of elements it flags), how wide the document is against the
// window (a page wider than its window scrolls sideways) and how wide each
// picture is shown.
//
//   node check-pages.mjs CHROMIUM WIDTH[,WIDTH...] PAGE...
//
// A width written print:WIDTH lays the page out as it prints, at WIDTH px
// (the paper's width within its margins): there, what it reports as
// clipped are the elements whose content is wider than their box where the
// box does not let it show (overflow other than visible), which paper
// cannot scroll.
//
// Prints one JSON object per line on standard output, and its progress on
// standard error.

import fs from "node:fs";
import path from "node:path";
import url from "node:url";
import { createRequire } from "node:module";
import puppeteer from "puppeteer-core";

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const [chromium, widthList, ...pages] = process.argv.slice(2);
if (!chromium || !widthList || pages.length === 0) {
    console.error("usage: node check-pages.mjs CHROMIUM WIDTH[,WIDTH...] PAGE...");
    process.exit(2);
}
const widths = widthList.split(",");

// Chromium's sandbox cannot start as root; a user's browser keeps it.
const asRoot = typeof process.getuid === "function" && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: [...asRoot, "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
});
try {
    const total = pages.length * widths.length;
    let done = 0;
    for (const page of pages) {
        for (const width of widths) {
            const tab = await browser.newPage();
            const print = width.startsWith("print:");
            await tab.setViewport({ width: Number(print ? width.slice("print:".length) : width), height: 900 });
            if (print) await tab.emulateMediaType("print");
            await tab.goto(url.pathToFileURL(path.resolve(page)).href, { waitUntil: "load" });
            await tab.evaluate(axeSource);
            const found = await tab.evaluate(async () => {
                const results = await axe.run(document, { resultTypes: ["violations"] });
                return {
                    violations: results.violations.map(v => ({
                        id: v.id, nodes: v.nodes.length,
                        targets: v.nodes.slice(0, 3).map(n => n.target.join(" ")),
                    })),
                    images: Array.from(document.images, image => ({
                        src: image.getAttribute("src"), width: image.getBoundingClientRect().width,
                    })),
                    clipped: Array.from(document.querySelectorAll("main *")).filter(element => {
                        const style = getComputedStyle(element);
                        return style.overflowX !== "visible" && element.scrollWidth > element.clientWidth + 1;
                    }).map(element => `${element.tagName.toLowerCase()}${element.className ? "." + element.className : ""}: ` +
                        `${element.scrollWidth} px in ${element.clientWidth}: ${element.textContent.trim().slice(0, 60)}`),
                    scrollWidth: document.documentElement.scrollWidth,
                    viewport: document.documentElement.clientWidth,
                };
            });
            await tab.close();
            done += 1;
            const wide = found.scrollWidth > found.viewport;
            console.error(`[${done}/${total}] ${page} ${width} px … ` +
                (found.violations.length === 0 && !wide ? "ok"
                    : `${found.violations.map(v => v.id).join(", ")}${wide ? ` ${found.scrollWidth} px wide` : ""}`));
            console.log(JSON.stringify({ page, width, ...found }));
        }
    }
} finally {
    await browser.close();
}
