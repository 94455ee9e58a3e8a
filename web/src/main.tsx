import { StrictMode } from "react";
import "./lib/native";
import { createRoot } from "react-dom/client";

import App from "@/App";
import "@/index.css";
import { suppressBrowserMenu } from "@/lib/contextMenu";

const root = document.getElementById("root");
if (root === null) {
  throw new Error("index.html has no element with id \"root\"");
}

suppressBrowserMenu();

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
