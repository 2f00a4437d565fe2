// Screenshots of one state of a page in both themes at the two window sizes people use most,
// named <state>-<theme>-<width>x<height>.png; the page is left light at 1280 × 800. `of`: a part of
// a long page to take alone, such as one section of the settings.
import { screenshotPath } from "./harness.mjs";

export const SIZES = [{ width: 1280, height: 800 }, { width: 900, height: 700 }];

export async function screenshots(page, state, { of = null } = {}) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const file = screenshotPath(state + "-" + scheme + "-" + size.width + "x" + size.height + ".png");
      if (file && of) await of.screenshot({ path: file });
      else if (file) await page.screenshot({ path: file, fullPage: true });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize(SIZES[0]);
}
